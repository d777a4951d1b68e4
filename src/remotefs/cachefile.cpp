// Reading the cache file as a stream of JSON events: no document tree is
// built, so a large cache loads in about the time the parser needs.
#include <optional>
#include <vector>

#include "api/folder_reader.h"
#include "remotefs/remotefs.h"
#include "x/jsonx/jsonx.h"

namespace remotefs {

namespace {

using nlohmann::json;

// The tree's nodes; each node's "Folder" is read by an api::FolderReader.
class Loader : public nlohmann::json_sax<json> {
 public:
  Tree root;
  std::string err;

  bool null() override { return reader_ ? Forward(reader_->null()) : Scalar(false); }
  bool boolean(bool v) override { return reader_ ? Forward(reader_->boolean(v)) : Scalar(true); }
  bool number_integer(number_integer_t v) override {
    return reader_ ? Forward(reader_->number_integer(v)) : Scalar(true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return reader_ ? Forward(reader_->number_unsigned(v)) : Scalar(true);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return reader_ ? Forward(reader_->number_float(v, s)) : Scalar(true);
  }
  bool string(string_t& v) override { return reader_ ? Forward(reader_->string(v)) : Scalar(true); }
  bool binary(binary_t& v) override { return reader_ ? Forward(reader_->binary(v)) : Scalar(true); }

  bool key(string_t& k) override {
    if (reader_) return Forward(reader_->key(k));
    stack_.back().key = k;
    return true;
  }

  bool start_object(std::size_t n) override {
    if (reader_) return Forward(reader_->start_object(n));
    if (stack_.empty()) return Push(Frame::Doc);
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Doc:
        if (f.key == "Root") return PushNode(&root);
        return Push(Frame::Skip);
      case Frame::Node:
        if (f.key == "Folder") {
          reader_.emplace();
          return Forward(reader_->start_object(n));
        }
        if (f.key == "Children") {
          cacheObject* node = f.node;  // f does not survive the push
          stack_.push_back(Frame{Frame::Map, {}, node});
          return true;
        }
        return Push(Frame::Skip);
      case Frame::Map: {
        if (IsSafeName(f.key)) return PushNode(&f.node->Children[f.key]);
        // A dropped subtree still needs live nodes until it is parsed: each
        // gets a slot of its own, since a shared one would free the node
        // that the frames below it still fill.
        discarded_.emplace_back();
        return PushNode(&discarded_.back());
      }
      case Frame::Skip:
        return Push(Frame::Skip);
    }
    return false;
  }

  bool end_object() override {
    if (reader_) return Forward(reader_->end_object());
    if (stack_.back().kind == Frame::Node) --nodeDepth_;
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t n) override {
    if (reader_) return Forward(reader_->start_array(n));
    if (stack_.empty()) return Fail("cache document is not an object");
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Skip:
        return Push(Frame::Skip);
      case Frame::Map:
        return Fail("cache node child is not a node");
      case Frame::Doc:
      case Frame::Node:
        if (Known(f)) return Fail("member \"" + f.key + "\" has the wrong type");
        return Push(Frame::Skip);
    }
    return false;
  }
  bool end_array() override {
    if (reader_) return Forward(reader_->end_array());
    stack_.pop_back();
    return true;
  }

  // jsonx reports syntax errors itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    enum Kind { Doc, Node, Map, Skip } kind;
    std::string key;
    cacheObject* node = nullptr;
  };

  bool Push(Frame::Kind k) {
    stack_.push_back(Frame{k, {}, nullptr});
    return true;
  }
  bool PushNode(Tree* slot) {
    if (++nodeDepth_ > kMaxDepth + 1) return Fail("cache tree deeper than " + std::to_string(kMaxDepth));
    *slot = std::make_shared<cacheObject>();
    stack_.push_back(Frame{Frame::Node, {}, slot->get()});
    return true;
  }
  bool Fail(std::string why) {
    if (err.empty()) err = std::move(why);
    return false;
  }

  // An event handed to the folder being read; its end puts the folder, less
  // the entries with unsafe local names, into its node.
  bool Forward(bool ok) {
    if (!ok) return Fail(reader_->Err());
    if (!reader_->Done()) return true;
    auto folder = std::make_shared<api::Folder>(std::move(reader_->Result()));
    std::erase_if(folder->Children, [](const api::FolderChild& c) { return !IsSafeName(c.GetLocalName()); });
    stack_.back().node->Folder = std::move(folder);
    reader_.reset();
    return true;
  }

  static bool Known(const Frame& f) {
    if (f.kind == Frame::Doc) return f.key == "Root";
    return f.key == "Folder" || f.key == "Children";
  }

  // A scalar outside a folder: only null may stand for a node or its members.
  bool Scalar(bool notNull) {
    if (stack_.empty()) return Fail("cache document is not an object");
    const Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Doc:
        if (f.key == "Root" && notNull) return Fail("\"Root\" is not a node");
        return true;
      case Frame::Node:
        if (Known(f) && notNull) return Fail("cache node member has the wrong type");
        return true;
      case Frame::Map:
        return Fail("cache node child is not a node");
      case Frame::Skip:
        return true;
    }
    return false;
  }

  std::vector<Frame> stack_;
  std::optional<api::FolderReader> reader_;
  std::vector<Tree> discarded_;
  size_t nodeDepth_ = 0;
};

}  // namespace

errx::Result<Tree> DecodeCache(std::string_view text) {
  Loader l;
  // Two JSON levels per tree level (a node and its "Children"), plus the
  // document and a folder with its children.
  auto err = jsonx::SaxParse(text, l, 2 * (kMaxDepth + 1) + 8);
  if (!l.err.empty()) return errx::Error::New(l.err);
  if (err) return err;
  return std::move(l.root);
}

}  // namespace remotefs

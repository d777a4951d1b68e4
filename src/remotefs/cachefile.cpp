// Reading the cache file as a stream of JSON events: no document tree is
// built, so a large cache loads in about the time the parser needs.
#include <vector>

#include "remotefs/remotefs.h"
#include "x/jsonx/jsonx.h"

namespace remotefs {

namespace {

using nlohmann::json;

class Loader : public nlohmann::json_sax<json> {
 public:
  Tree root;
  std::string err;

  bool null() override { return Scalar(Value::Null, nullptr); }
  bool boolean(bool v) override { return Scalar(Value::Bool, &v); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return Scalar(Value::Other, nullptr);
    uint64_t u = static_cast<uint64_t>(v);
    return Scalar(Value::Uint, &u);
  }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Value::Uint, &v); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Value::Other, nullptr); }
  bool string(string_t& v) override { return Scalar(Value::Str, &v); }
  bool binary(binary_t&) override { return Scalar(Value::Other, nullptr); }

  bool start_object(std::size_t) override {
    if (stack_.empty()) return Push(Frame::Doc);
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::Doc:
        if (f.key == "Root") return PushNode(&root);
        return Push(Frame::Skip);
      case Frame::Node:
        if (f.key == "Folder") {
          folders_.emplace_back();
          return Push(Frame::Folder);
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
      case Frame::Kids:
        kids_.emplace_back();
        return Push(Frame::Child);
      case Frame::Folder:
      case Frame::Child:
        if (Known(f)) return Fail("member \"" + f.key + "\" has the wrong type");
        return Push(Frame::Skip);
      case Frame::Skip:
        return Push(Frame::Skip);
    }
    return false;
  }

  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Frame::Folder) {
      auto folder = std::make_shared<api::Folder>(std::move(folders_.back()));
      folders_.pop_back();
      stack_.back().node->Folder = std::move(folder);
    } else if (f.kind == Frame::Child) {
      api::FolderChild c = std::move(kids_.back());
      kids_.pop_back();
      if (IsSafeName(c.GetLocalName())) folders_.back().Children.push_back(std::move(c));
    } else if (f.kind == Frame::Node) {
      --nodeDepth_;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (stack_.empty()) return Fail("cache document is not an object");
    Frame& f = stack_.back();
    if (f.kind == Frame::Folder && f.key == "children") return Push(Frame::Kids);
    if (f.kind == Frame::Skip || ((f.kind == Frame::Folder || f.kind == Frame::Child || f.kind == Frame::Doc ||
                                   f.kind == Frame::Node) &&
                                  !Known(f)))
      return Push(Frame::Skip);
    return Fail("member \"" + f.key + "\" has the wrong type");
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }

  // jsonx reports syntax errors itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Value { Null, Bool, Uint, Str, Other };
  struct Frame {
    enum Kind { Doc, Node, Map, Folder, Kids, Child, Skip } kind;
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

  static bool Known(const Frame& f) {
    static const char* item[] = {"name", "owner", "type", "createdAt", "modifiedAt", "deletedAt", "oldPath",
                                 "shared", "readOnly", "syncLastModified", "children"};
    static const char* child[] = {"name", "type", "createdAt", "modifiedAt", "deletedAt", "readOnly",
                                  "shared", "oldPath", "size", "etag", "id"};
    if (f.kind == Frame::Doc) return f.key == "Root";
    if (f.kind == Frame::Node) return f.key == "Folder" || f.key == "Children";
    if (f.kind == Frame::Folder) {
      for (auto* k : item)
        if (f.key == k) return true;
    }
    if (f.kind == Frame::Child) {
      for (auto* k : child)
        if (f.key == k) return true;
    }
    return false;
  }

  // A time member: text or (when nullable) null.
  bool TimeValue(Value t, void* v, std::optional<api::Time>* opt, api::Time* plain, const std::string& k) {
    if (t == Value::Null) return true;
    if (t != Value::Str) return Fail("member \"" + k + "\" is not a time text");
    auto parsed = api::Time::Parse(*static_cast<std::string*>(v));
    if (!parsed) return Fail("member \"" + k + "\" is not an RFC 3339 time");
    if (opt) *opt = *parsed;
    if (plain) *plain = *parsed;
    return true;
  }
  bool Text(Value t, void* v, std::string& out, const std::string& k) {
    if (t == Value::Null) return true;
    if (t != Value::Str) return Fail("member \"" + k + "\" is not a text");
    out = std::move(*static_cast<std::string*>(v));
    return true;
  }
  bool Flag(Value t, void* v, bool& out, const std::string& k) {
    if (t == Value::Null) return true;
    if (t != Value::Bool) return Fail("member \"" + k + "\" is not a boolean");
    out = *static_cast<bool*>(v);
    return true;
  }

  bool Scalar(Value t, void* v) {
    if (stack_.empty()) return Fail("cache document is not an object");
    Frame& f = stack_.back();
    const std::string& k = f.key;
    switch (f.kind) {
      case Frame::Doc:
        if (k == "Root" && t != Value::Null) return Fail("\"Root\" is not a node");
        return true;
      case Frame::Node:
        if ((k == "Folder" || k == "Children") && t != Value::Null) return Fail("cache node member has the wrong type");
        return true;
      case Frame::Map:
        return Fail("cache node child is not a node");
      case Frame::Kids:
        return Fail("folder child is not an object");
      case Frame::Skip:
        return true;
      case Frame::Folder: {
        api::Folder& fo = folders_.back();
        if (k == "name") return Text(t, v, fo.Name, k);
        if (k == "owner") return Text(t, v, fo.Owner, k);
        if (k == "type") return Text(t, v, fo.Type, k);
        if (k == "createdAt") return TimeValue(t, v, &fo.CreatedAt, nullptr, k);
        if (k == "modifiedAt") return TimeValue(t, v, &fo.ModifiedAt, nullptr, k);
        if (k == "deletedAt") return TimeValue(t, v, &fo.DeletedAt, nullptr, k);
        if (k == "oldPath") return Text(t, v, fo.OldPath, k);
        if (k == "shared") return Flag(t, v, fo.Shared, k);
        if (k == "readOnly") return Flag(t, v, fo.ReadOnly, k);
        if (k == "syncLastModified") return TimeValue(t, v, nullptr, &fo.SyncLastModified, k);
        if (k == "children" && t != Value::Null) return Fail("member \"children\" is not a list");
        return true;
      }
      case Frame::Child: {
        api::FolderChild& c = kids_.back();
        if (k == "name") return Text(t, v, c.Name, k);
        if (k == "type") return Text(t, v, c.Type, k);
        if (k == "createdAt") return TimeValue(t, v, nullptr, &c.CreatedAt, k);
        if (k == "modifiedAt") return TimeValue(t, v, nullptr, &c.ModifiedAt, k);
        if (k == "deletedAt") return TimeValue(t, v, &c.DeletedAt, nullptr, k);
        if (k == "readOnly") return Flag(t, v, c.ReadOnly, k);
        if (k == "shared") return Flag(t, v, c.Shared, k);
        if (k == "oldPath") return Text(t, v, c.OldPath, k);
        if (k == "size") {
          if (t == Value::Null) return true;
          if (t != Value::Uint) return Fail("member \"size\" is not an unsigned integer");
          c.Size = *static_cast<uint64_t*>(v);
          return true;
        }
        if (k == "etag" || k == "id") {
          auto& out = k == "etag" ? c.Etag : c.ID;
          if (t == Value::Null) return true;
          if (t != Value::Str) return Fail("member \"" + k + "\" is not a text");
          out = std::move(*static_cast<std::string*>(v));
          return true;
        }
        return true;
      }
    }
    return false;
  }

  std::vector<Frame> stack_;
  std::vector<api::Folder> folders_;
  std::vector<api::FolderChild> kids_;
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

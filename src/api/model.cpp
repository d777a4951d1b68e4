// Metadata records: JSON in both directions, local names, comparison, paths.
#include <algorithm>

#include "api/api.h"
#include "x/httpx/httpx.h"

namespace api {

using nlohmann::json;
using nlohmann::ordered_json;

const errx::Error& ErrFileNotFound() {
  static const errx::Error e = errx::Error::New(std::string(kFileNotFound));
  return e;
}
const errx::Error& ErrFileAlreadyExist() {
  static const errx::Error e = errx::Error::New(std::string(kFileAlreadyExist));
  return e;
}
bool IsFileNotFound(const errx::Error& e) { return e && e.Text() == kFileNotFound; }

namespace {

ordered_json TimeJSON(const Time& t) { return t.Format(); }
ordered_json TimeJSON(const std::optional<Time>& t) {
  return t ? ordered_json(t->Format()) : ordered_json(nullptr);
}

// Member readers: a missing or null member leaves the field as it is (as a
// nullable one stays absent); a member of another type is an error.
class Reader {
 public:
  Reader(const json& j, std::string_view what) : j_(j), what_(what) {}

  const json* Get(const char* k) {
    auto it = j_.find(k);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* k, std::string_view expected) {
    if (!err)
      err = errx::Error::New("Error decoding " + std::string(what_) + ": member \"" + k +
                             "\" is not " + std::string(expected));
  }
  void Str(const char* k, std::string& out) {
    if (auto* v = Get(k)) {
      if (v->is_string())
        out = v->get_ref<const std::string&>();
      else
        Fail(k, "a text");
    }
  }
  void OptStr(const char* k, std::optional<std::string>& out) {
    if (auto* v = Get(k)) {
      if (v->is_string())
        out = v->get_ref<const std::string&>();
      else
        Fail(k, "a text");
    }
  }
  void Bool(const char* k, bool& out) {
    if (auto* v = Get(k)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Fail(k, "a boolean");
    }
  }
  void OptU64(const char* k, std::optional<uint64_t>& out) {
    if (auto* v = Get(k)) {
      if (v->is_number_unsigned())
        out = v->get<uint64_t>();
      else if (v->is_number_integer() && v->get<int64_t>() >= 0)
        out = static_cast<uint64_t>(v->get<int64_t>());
      else
        Fail(k, "an unsigned integer");
    }
  }
  void TimeV(const char* k, Time& out) {
    if (auto* v = Get(k)) {
      if (!v->is_string()) return Fail(k, "a time text");
      auto t = Time::Parse(v->get_ref<const std::string&>());
      if (!t) return Fail(k, "an RFC 3339 time");
      out = *t;
    }
  }
  void OptTime(const char* k, std::optional<Time>& out) {
    if (Get(k)) {
      Time t;
      TimeV(k, t);
      if (!err) out = t;
    }
  }

  errx::Error err;

 private:
  const json& j_;
  std::string_view what_;
};

errx::Error DecodeItem(const json& j, FileSystemItem& i, std::string_view what) {
  if (!j.is_object()) return errx::Error::New("Error decoding " + std::string(what) + ": not an object");
  Reader r(j, what);
  r.Str("name", i.Name);
  r.Str("owner", i.Owner);
  r.Str("type", i.Type);
  r.OptTime("createdAt", i.CreatedAt);
  r.OptTime("modifiedAt", i.ModifiedAt);
  r.OptTime("deletedAt", i.DeletedAt);
  r.Str("oldPath", i.OldPath);
  r.Bool("shared", i.Shared);
  r.Bool("readOnly", i.ReadOnly);
  r.TimeV("syncLastModified", i.SyncLastModified);
  return r.err;
}

template <class T>
bool OptEq(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

ordered_json ToJSON(const FileSystemItem& i) {
  ordered_json j;
  j["name"] = i.Name;
  j["owner"] = i.Owner;
  j["type"] = i.Type;
  j["createdAt"] = TimeJSON(i.CreatedAt);
  j["modifiedAt"] = TimeJSON(i.ModifiedAt);
  j["deletedAt"] = TimeJSON(i.DeletedAt);
  j["oldPath"] = i.OldPath;
  j["shared"] = i.Shared;
  j["readOnly"] = i.ReadOnly;
  j["syncLastModified"] = TimeJSON(i.SyncLastModified);
  return j;
}

ordered_json ToJSON(const FolderChild& c) {
  ordered_json j;
  j["name"] = c.Name;
  j["type"] = c.Type;
  j["createdAt"] = TimeJSON(c.CreatedAt);
  j["modifiedAt"] = TimeJSON(c.ModifiedAt);
  j["deletedAt"] = TimeJSON(c.DeletedAt);
  j["readOnly"] = c.ReadOnly;
  j["shared"] = c.Shared;
  j["oldPath"] = c.OldPath;
  j["size"] = c.Size ? ordered_json(*c.Size) : ordered_json(nullptr);
  j["etag"] = c.Etag ? ordered_json(*c.Etag) : ordered_json(nullptr);
  j["id"] = c.ID ? ordered_json(*c.ID) : ordered_json(nullptr);
  return j;
}

ordered_json ToJSON(const Folder& f) {
  ordered_json j = ToJSON(static_cast<const FileSystemItem&>(f));
  ordered_json kids = ordered_json::array();
  for (auto& c : f.Children) kids.push_back(ToJSON(c));
  j["children"] = std::move(kids);
  return j;
}

errx::Result<FileSystemItem> FileSystemItemFromJSON(const json& j) {
  FileSystemItem i;
  if (auto err = DecodeItem(j, i, "item")) return err;
  return i;
}

errx::Result<FolderChild> FolderChildFromJSON(const json& j) {
  if (!j.is_object()) return errx::Error::New("Error decoding folder child: not an object");
  FolderChild c;
  Reader r(j, "folder child");
  r.Str("name", c.Name);
  r.Str("type", c.Type);
  r.TimeV("createdAt", c.CreatedAt);
  r.TimeV("modifiedAt", c.ModifiedAt);
  r.OptTime("deletedAt", c.DeletedAt);
  r.Bool("readOnly", c.ReadOnly);
  r.Bool("shared", c.Shared);
  r.Str("oldPath", c.OldPath);
  r.OptU64("size", c.Size);
  r.OptStr("etag", c.Etag);
  r.OptStr("id", c.ID);
  if (r.err) return r.err;
  return c;
}

errx::Result<Folder> FolderFromJSON(const json& j) {
  Folder f;
  if (auto err = DecodeItem(j, f, "folder")) return err;
  auto it = j.find("children");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return errx::Error::New("Error decoding folder: member \"children\" is not a list");
    f.Children.reserve(it->size());
    for (auto& c : *it) {
      auto fc = FolderChildFromJSON(c);
      if (!fc) return fc.error();
      f.Children.push_back(std::move(*fc));
    }
  }
  return f;
}

errx::Result<std::shared_ptr<IFileSystemItem>> DecodeMetadata(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return errx::Error::New("Error decoding metadata: malformed JSON");
  if (!j.is_object()) return errx::Error::New("Error decoding metadata: not a JSON object");
  auto t = j.find("type");
  if (t == j.end() || !t->is_string())
    return errx::Error::New("Error decoding metadata: \"type\" is missing or not a text");
  if (t->get_ref<const std::string&>() == kFile) {
    auto i = FileSystemItemFromJSON(j);
    if (!i) return i.error();
    return std::shared_ptr<IFileSystemItem>(std::make_shared<FileSystemItem>(std::move(*i)));
  }
  auto f = FolderFromJSON(j);
  if (!f) return f.error();
  return std::shared_ptr<IFileSystemItem>(std::make_shared<Folder>(std::move(*f)));
}

std::string FolderChild::GetLocalName() const {
  if (!ID) return Name;
  std::string ext;
  auto dot = Name.rfind('.');
  if (dot != std::string::npos && Name.find('/', dot) == std::string::npos) ext = Name.substr(dot);
  return *ID + ext;
}

bool Folder::IsChanged(const Folder& n) const {
  if (Name != n.Name || Owner != n.Owner || Type != n.Type || OldPath != n.OldPath ||
      Shared != n.Shared || ReadOnly != n.ReadOnly)
    return true;
  if (!OptEq(CreatedAt, n.CreatedAt) || !OptEq(ModifiedAt, n.ModifiedAt) ||
      !OptEq(DeletedAt, n.DeletedAt))
    return true;
  if (Children.size() != n.Children.size()) return true;
  for (size_t i = 0; i < Children.size(); ++i) {
    const auto& a = Children[i];
    const auto& b = n.Children[i];
    if (a.Name != b.Name || a.Type != b.Type || a.ReadOnly != b.ReadOnly || a.Shared != b.Shared ||
        a.OldPath != b.OldPath || !OptEq(a.Size, b.Size) || !OptEq(a.Etag, b.Etag) ||
        !OptEq(a.ID, b.ID))
      return true;
  }
  return false;
}

namespace {

std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(start));
      return out;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

// Lexical cleaning of a "/"-separated path.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> st;
  for (auto e : Split(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!st.empty() && st.back() != "..")
        st.pop_back();
      else if (!rooted)
        st.push_back(e);
      continue;
    }
    st.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < st.size(); ++i) {
    if (i) out += '/';
    out += st[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::string c = Clean(p);
  auto el = Split(c);
  if (el.size() > 2 && el[1] == "shares") {
    std::string out;
    for (size_t i = 0; i < el.size(); ++i) {
      if (i) out += '/';
      std::string_view e = el[i];
      if (i == 2) {
        auto dot = e.rfind('.');
        if (dot != std::string_view::npos) e = e.substr(0, dot);
      }
      out += e;
    }
    return out;
  }
  return c;
}

std::string EncodePath(std::string_view cleaned) {
  std::string out;
  bool first = true;
  for (auto e : Split(cleaned)) {
    if (!first) out += '/';
    first = false;
    out += httpx::EscapePathSegment(e);
  }
  return out;
}

}  // namespace api

// Metadata records: JSON in both directions, local names, comparison, paths.
#include <algorithm>

#include "api/api.h"
#include "api/folder_reader.h"
#include "x/httpx/httpx.h"
#include "x/jsonx/jsonx.h"

namespace api {

using nlohmann::json;
using nlohmann::ordered_json;

// Built once on first call and returned by reference, so every caller gets the same object.
const errx::Error& ErrFileNotFound() {
  static const errx::Error e = errx::Error::New(std::string(kFileNotFound));
  return e;
}
const errx::Error& ErrFileAlreadyExist() {
  static const errx::Error e = errx::Error::New(std::string(kFileAlreadyExist));
  return e;
}
// Matches by text, so any error carrying exactly kFileNotFound counts. An empty error never
// matches.
bool IsFileNotFound(const errx::Error& e) { return e && e.Text() == kFileNotFound; }

namespace {

ordered_json TimeJSON(const Time& t) { return t.Format(); }
// An absent time is written as null, and a present one as its RFC 3339 text.
ordered_json TimeJSON(const std::optional<Time>& t) {
  return t ? ordered_json(t->Format()) : ordered_json(nullptr);
}

template <class T>
bool OptEq(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

ordered_json ToJSON(const FileSystemItem& i) {
  // ordered_json keeps insertion order, so the member order is fixed. The names match those
  // FolderReader reads, so the output decodes back.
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
  // Absent size, etag and id are written as null, which the reader treats as leaving them unset.
  j["size"] = c.Size ? ordered_json(*c.Size) : ordered_json(nullptr);
  j["etag"] = c.Etag ? ordered_json(*c.Etag) : ordered_json(nullptr);
  j["id"] = c.ID ? ordered_json(*c.ID) : ordered_json(nullptr);
  return j;
}

ordered_json ToJSON(const Folder& f) {
  ordered_json j = ToJSON(static_cast<const FileSystemItem&>(f));
  // children is always written, as an empty array when there are none.
  ordered_json kids = ordered_json::array();
  for (auto& c : f.Children) kids.push_back(ToJSON(c));
  j["children"] = std::move(kids);
  return j;
}

errx::Result<std::shared_ptr<IFileSystemItem>> DecodeMetadata(std::string_view body) {
  // Decoded as it is parsed: an answer of a large folder is never held
  // twice (text and document).
  FolderReader r;
  auto err = jsonx::SaxParse(body, r);
  // Checked before the parse result: a refused event stops the parse, and the reader's reason
  // names the member at fault.
  if (!r.Err().empty()) return errx::Error::New("Error decoding metadata: " + r.Err());
  if (err) return errx::Error::Wrap(err, "Error decoding metadata");
  // Covers a parse that reported no error yet never closed the folder object.
  if (!r.Done()) return errx::Error::New("Error decoding metadata: not a JSON object");
  if (!r.HasType()) return errx::Error::New("Error decoding metadata: \"type\" is missing or not a text");
  Folder& f = r.Result();
  // For a file the Folder is sliced to its FileSystemItem part, which drops Children. Any other
  // type is returned as a Folder.
  if (f.Type == kFile) {
    FileSystemItem item = std::move(static_cast<FileSystemItem&>(f));
    return std::shared_ptr<IFileSystemItem>(std::make_shared<FileSystemItem>(std::move(item)));
  }
  return std::shared_ptr<IFileSystemItem>(std::make_shared<Folder>(std::move(f)));
}

std::string FolderChild::GetLocalName() const {
  // With an ID, the local name is the ID plus the name's last extension. For example,
  // "report.tar.gz" with ID "abc" gives "abc.gz", and "readme" gives "abc". The slash check stops
  // a dot in an earlier path element from counting as an extension.
  if (!ID) return Name;
  std::string ext;
  auto dot = Name.rfind('.');
  if (dot != std::string::npos && Name.find('/', dot) == std::string::npos) ext = Name.substr(dot);
  return *ID + ext;
}

// Fields and children are compared in order, so a reordered child list counts as changed.
// SyncLastModified and the children's created and modified times are not compared.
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

// Splits at every slash and keeps empty elements: "/a/b" gives "", "a", "b", and "" gives one
// empty element.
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
    // ".." removes the previous element. At the root it is dropped, and in a relative path with
    // nothing to remove it is kept: "a/../../b" gives "../b", and "/../b" gives "/b".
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
  // A relative path that cancels out entirely, such as "a/..", becomes ".".
  return out.empty() ? "." : out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  std::string c = Clean(p);
  auto el = Split(c);
  // Element 0 of a rooted path is the empty text before the first slash. The third element loses
  // its last extension: "/shares/x.y.z/f" gives "/shares/x.y/f".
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
  // Each element is escaped on its own, so the slashes between elements stay literal.
  for (auto e : Split(cleaned)) {
    if (!first) out += '/';
    first = false;
    out += httpx::EscapePathSegment(e);
  }
  return out;
}

}  // namespace api

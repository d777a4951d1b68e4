#include "tree.h"

#include <cstring>

#include "jwt.h"

#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace testserver {

struct Tree::Node {
  std::string name;
  bool folder = false;
  std::string id;
  bool shared = false;
  bool read_only = false;
  std::string owner;
  int64_t created = 0, modified = 0, sync = 0;
  std::optional<int64_t> deleted;
  std::string old_path;
  uint64_t size = 0;
  std::string etag;
  uint64_t blob = 0;
  std::shared_ptr<const std::string> data;  // small contents kept in memory
  std::map<std::string, std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  const std::string& Key() const { return id.empty() ? name : id; }
  int Depth() const {
    int d = 0;
    for (const Node* p = parent; p; p = p->parent) d++;
    return d;
  }
};

namespace {

constexpr int64_t kMs = 1000000;

Status Err(int code, std::string msg) { return Status{code, std::move(msg)}; }

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    if (!el.empty()) {
      if (!SafeName(el)) return std::nullopt;
      out.push_back(std::move(el));
    }
    i = j + 1;
  }
  return out;
}

std::string FormatTime(int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::optional<int64_t> ParseTime(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 ||
      n != 19)
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; digits++) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = atoi(s.substr(i + 1, 2).c_str()), om = atoi(s.substr(i + 4, 2).c_str());
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // Times are kept as nanoseconds in 64 bits (years 1678 to 2262); anything
  // outside would overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return secs * 1000000000 + frac;
}

Tree::Tree(std::string blob_dir, std::string owner,
           std::shared_ptr<std::atomic<uint64_t>> blob_seq)
    : blob_dir_(std::move(blob_dir)), owner_(std::move(owner)), blob_seq_(std::move(blob_seq)) {
  root_ = std::make_unique<Node>();
  root_->folder = true;
  root_->owner = owner_;
  int64_t now = Tick();
  root_->created = root_->modified = root_->sync = now;
  for (const char* top : {"home", "shares", "trash"}) {
    auto n = std::make_unique<Node>();
    n->name = top;
    n->folder = true;
    n->owner = owner_;
    n->created = n->modified = n->sync = now;
    n->parent = root_.get();
    root_->children[top] = std::move(n);
  }
}

Tree::~Tree() = default;

int64_t Tree::Tick() {
  // Every change gets a later millisecond than the one before, so a cache
  // comparing whole milliseconds never misses two changes in a row.
  int64_t now = NowNs() / kMs * kMs;
  if (now <= last_tick_) now = last_tick_ + kMs;
  last_tick_ = now;
  return now;
}

void Tree::Touch(Node* n) {
  int64_t t = Tick();
  for (Node* p = n; p; p = p->parent) p->sync = t;
}

Tree::Node* Tree::Find(const std::vector<std::string>& path, size_t n) {
  Node* cur = root_.get();
  for (size_t i = 0; i < n && cur; i++) {
    if (!cur->folder) return nullptr;
    auto it = cur->children.find(path[i]);
    cur = it == cur->children.end() ? nullptr : it->second.get();
  }
  return cur;
}

std::string Tree::PathOf(const Node* n) const {
  if (!n->parent) return "/";
  std::string out;
  for (const Node* p = n; p->parent; p = p->parent) out = "/" + p->Key() + out;
  return out;
}

Entry Tree::ToEntry(const Node* n) const {
  Entry e;
  e.path = PathOf(n);
  e.name = n->name;
  e.folder = n->folder;
  e.id = n->id;
  e.shared = n->shared;
  e.read_only = n->read_only;
  e.owner = n->owner;
  e.created_ns = n->created;
  e.modified_ns = n->modified;
  e.sync_ns = n->sync;
  e.deleted_ns = n->deleted;
  e.old_path = n->old_path;
  e.size = n->size;
  e.etag = n->etag;
  return e;
}

static nlohmann::ordered_json TimeOrNull(const std::optional<int64_t>& t) {
  if (!t) return nullptr;
  return FormatTime(*t);
}

void Tree::ChildJson(const Node* c, nlohmann::ordered_json& j) const {
  j["name"] = c->name;
  j["type"] = c->folder ? "folder" : "file";
  j["createdAt"] = FormatTime(c->created);
  j["modifiedAt"] = FormatTime(c->modified);
  j["deletedAt"] = TimeOrNull(c->deleted);
  j["readOnly"] = c->read_only;
  j["shared"] = c->shared;
  j["oldPath"] = c->old_path;
  if (c->folder) {
    j["size"] = nullptr;
    j["etag"] = nullptr;
  } else {
    j["size"] = c->size;
    j["etag"] = c->etag;
  }
  if (c->id.empty())
    j["id"] = nullptr;
  else
    j["id"] = c->id;
}

Status Tree::Metadata(const std::vector<std::string>& path, nlohmann::ordered_json& out) {
  std::lock_guard<std::mutex> l(mu_);
  Node* n = Find(path);
  if (!n) return Err(404, "File not found");
  out = nlohmann::ordered_json::object();
  out["name"] = n->name;
  out["owner"] = n->owner;
  out["type"] = n->folder ? "folder" : "file";
  out["createdAt"] = FormatTime(n->created);
  out["modifiedAt"] = FormatTime(n->modified);
  out["deletedAt"] = TimeOrNull(n->deleted);
  out["oldPath"] = n->old_path;
  out["shared"] = n->shared;
  out["readOnly"] = n->read_only;
  out["syncLastModified"] = FormatTime(n->sync);
  if (n->folder) {
    auto children = nlohmann::ordered_json::array();
    for (auto& [k, c] : n->children) {
      nlohmann::ordered_json cj = nlohmann::ordered_json::object();
      ChildJson(c.get(), cj);
      children.push_back(std::move(cj));
    }
    out["children"] = std::move(children);
  }
  return {};
}

Content::~Content() {
  if (fd_ >= 0) ::close(fd_);
}

long Content::ReadAt(char* buf, size_t n, uint64_t off) const {
  if (off >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
  if (data_) {
    memcpy(buf, data_->data() + off, n);
    return static_cast<long>(n);
  }
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

Status Tree::OpenFile(const std::vector<std::string>& path, std::shared_ptr<Content>& out) {
  std::lock_guard<std::mutex> l(mu_);
  Node* n = Find(path);
  if (!n) return Err(404, "File not found");
  if (n->folder) return Err(400, "Not a file");
  if (n->data) {
    out = std::make_shared<Content>(-1, n->data, n->size);
    return {};
  }
  int fd = ::open(BlobPath(n->blob).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(500, "Content missing");
  out = std::make_shared<Content>(fd, nullptr, n->size);
  return {};
}

static bool ReadOnlyChain(const Tree::Node* n) {
  for (; n; n = n->parent)
    if (n->read_only) return true;
  return false;
}

// With mu_ held: the folder that would hold a new entry at path, or why
// nothing may be written there.
Status Tree::WritableParent(const std::vector<std::string>& path, Node*& parent) {
  if (path.size() < 2) return Err(403, "Top-level folders are fixed");
  parent = Find(path, path.size() - 1);
  if (!parent) return Err(404, "Parent not found");
  if (!parent->folder) return Err(409, "Parent is a file");
  if (path[0] == "trash") return Err(403, "Nothing is written inside the trash");
  if (path[0] == "shares" && path.size() == 2) return Err(403, "Shares are made by their owners");
  if (ReadOnlyChain(parent)) return Err(403, "Read-only");
  return {};
}

Status Tree::CheckWrite(const std::vector<std::string>& path, bool create) {
  std::lock_guard<std::mutex> l(mu_);
  Node* parent;
  if (auto st = WritableParent(path, parent); !st.ok()) return st;
  auto it = parent->children.find(path.back());
  if (it != parent->children.end()) {
    if (create) return Err(500, "File already exist");
    if (it->second->folder) return Err(409, "A folder has this name");
  } else if (!create) {
    return Err(404, "File not found");
  }
  return {};
}

Status Tree::PutFile(const std::vector<std::string>& path, const Blob& blob,
                     std::optional<int64_t> modified_ns, bool create) {
  if (auto st = CheckWrite(path, create); !st.ok()) return st;
  std::lock_guard<std::mutex> l(mu_);
  Node* parent = Find(path, path.size() - 1);
  if (!parent || !parent->folder) return Err(404, "Parent not found");
  auto& slot = parent->children[path.back()];
  int64_t now = NowNs();
  if (!slot) {
    if (!create) {
      parent->children.erase(path.back());
      return Err(404, "File not found");
    }
    slot = std::make_unique<Node>();
    slot->name = path.back();
    slot->owner = parent->owner;
    slot->parent = parent;
    slot->created = now;
  } else {
    if (create) return Err(500, "File already exist");
    if (slot->folder) return Err(409, "A folder has this name");
    if (slot->blob) ::unlink(BlobPath(slot->blob).c_str());
  }
  slot->blob = blob.id;
  slot->data = blob.data;
  slot->size = blob.size;
  slot->etag = blob.etag;
  slot->modified = modified_ns.value_or(now);
  Touch(slot.get());
  return {};
}

Status Tree::MakeFolder(const std::vector<std::string>& path) {
  std::lock_guard<std::mutex> l(mu_);
  Node* parent;
  if (auto st = WritableParent(path, parent); !st.ok()) return st;
  auto it = parent->children.find(path.back());
  if (it != parent->children.end()) {
    if (it->second->folder) return {};  // already there: nothing to do
    return Err(500, "File already exist");
  }
  auto n = std::make_unique<Node>();
  n->name = path.back();
  n->folder = true;
  n->owner = parent->owner;
  n->parent = parent;
  n->created = n->modified = NowNs();
  Node* raw = n.get();
  parent->children[path.back()] = std::move(n);
  Touch(raw);
  return {};
}

static std::string UniqueName(const Tree::Node* dir, const std::string& name) {
  if (!dir->children.count(name)) return name;
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 2;; i++) {
    std::string cand = stem + " (" + std::to_string(i) + ")" + ext;
    if (!dir->children.count(cand)) return cand;
  }
}

Status Tree::Move(const std::vector<std::string>& path, const std::string& new_parent,
                  const std::string& new_name) {
  std::lock_guard<std::mutex> l(mu_);
  Node* src = Find(path);
  if (!src) return Err(404, "File not found");
  if (src->Depth() < 2) return Err(403, "Top-level folders are fixed");
  if (!src->id.empty() && src->parent->parent == root_.get())
    return Err(403, "Shares are managed by their owners");
  if (ReadOnlyChain(src)) return Err(403, "Read-only");
  Node* dst = src->parent;
  if (!new_parent.empty()) {
    auto els = SplitPath(new_parent);
    if (!els) return Err(400, "Bad destination path");
    dst = Find(*els);
    if (!dst) return Err(404, "Destination not found");
  }
  if (!dst->folder) return Err(400, "Destination is not a folder");
  Node* trash = root_->children["trash"].get();
  Node* shares = root_->children["shares"].get();
  if (dst == root_.get() || dst == shares) return Err(403, "Destination is fixed");
  for (Node* p = dst; p; p = p->parent) {
    if (p == src) return Err(400, "A folder cannot move inside itself");
    if (p->parent == trash) return Err(403, "Nothing is written inside the trash");
  }
  if (dst != src->parent && ReadOnlyChain(dst)) return Err(403, "Read-only");
  std::string name = new_name.empty() ? src->name : new_name;
  if (!SafeName(name)) return Err(400, "Bad name");
  bool to_trash = dst == trash && src->parent != trash;
  if (to_trash) {
    name = UniqueName(dst, name);
  } else {
    auto it = dst->children.find(name);
    if (it != dst->children.end() && it->second.get() != src) return Err(409, "Name taken");
  }
  Node* old_parent = src->parent;
  std::string old_path = PathOf(src);
  auto owned = std::move(old_parent->children[src->Key()]);
  old_parent->children.erase(src->Key());
  src->name = name;
  src->parent = dst;
  if (to_trash) {
    src->deleted = NowNs();
    src->old_path = old_path;
  } else if (dst != trash && old_parent == trash) {
    src->deleted.reset();
    src->old_path.clear();
  }
  dst->children[name] = std::move(owned);
  Touch(old_parent);
  Touch(src);
  return {};
}

void Tree::DropBlobs(Node* n) {
  if (n->blob) ::unlink(BlobPath(n->blob).c_str());
  for (auto& [k, c] : n->children) DropBlobs(c.get());
}

Status Tree::Delete(const std::vector<std::string>& path) {
  if (path.size() < 2 || path[0] != "trash") return Err(403, "Only items in the trash are deleted");
  return Remove(path);
}

Status Tree::Remove(const std::vector<std::string>& path) {
  std::lock_guard<std::mutex> l(mu_);
  if (path.size() < 2) return Err(403, "Top-level folders are fixed");
  Node* n = Find(path);
  if (!n) return Err(404, "File not found");
  Node* parent = n->parent;
  DropBlobs(n);
  parent->children.erase(n->Key());
  Touch(parent);
  return {};
}

std::optional<Entry> Tree::Stat(const std::vector<std::string>& path) {
  std::lock_guard<std::mutex> l(mu_);
  Node* n = Find(path);
  if (!n) return std::nullopt;
  return ToEntry(n);
}

std::vector<Entry> Tree::List(const std::vector<std::string>& path) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Entry> out;
  Node* n = Find(path);
  if (!n) return out;
  for (auto& [k, c] : n->children) out.push_back(ToEntry(c.get()));
  return out;
}

std::string Tree::AddShare(const std::string& name, bool folder, bool read_only,
                           const std::string& owner, const Blob* content) {
  std::lock_guard<std::mutex> l(mu_);
  Node* shares = root_->children["shares"].get();
  std::string id;
  do {
    unsigned char b[8];
    RAND_bytes(b, sizeof b);
    static const char* hex = "0123456789abcdef";
    id.clear();
    for (unsigned char c : b) {
      id += hex[c >> 4];
      id += hex[c & 15];
    }
  } while (shares->children.count(id));
  auto n = std::make_unique<Node>();
  n->name = name;
  n->id = id;
  n->folder = folder;
  n->shared = true;
  n->read_only = read_only;
  n->owner = owner;
  n->parent = shares;
  n->created = n->modified = NowNs();
  if (!folder && content) {
    n->blob = content->id;
    n->data = content->data;
    n->size = content->size;
    n->etag = content->etag;
  }
  Node* raw = n.get();
  shares->children[id] = std::move(n);
  Touch(raw);
  return id;
}

Status Tree::SetModified(const std::vector<std::string>& path, int64_t modified_ns) {
  std::lock_guard<std::mutex> l(mu_);
  Node* n = Find(path);
  if (!n) return Err(404, "File not found");
  n->modified = modified_ns;
  Touch(n);
  return {};
}

uint64_t Tree::NewBlobId() { return blob_seq_->fetch_add(1) + 1; }

std::string Tree::BlobPath(uint64_t id) const { return blob_dir_ + "/" + std::to_string(id); }

static nlohmann::json SaveNode(const Tree::Node* n) {
  nlohmann::json j;
  j["name"] = n->name;
  j["folder"] = n->folder;
  j["id"] = n->id;
  j["shared"] = n->shared;
  j["readOnly"] = n->read_only;
  j["owner"] = n->owner;
  j["created"] = n->created;
  j["modified"] = n->modified;
  j["sync"] = n->sync;
  if (n->deleted) j["deleted"] = *n->deleted;
  j["oldPath"] = n->old_path;
  j["size"] = n->size;
  j["etag"] = n->etag;
  j["blob"] = n->blob;
  if (n->data) j["data"] = Base64Url(*n->data);
  auto kids = nlohmann::json::array();
  for (auto& [k, c] : n->children) kids.push_back(SaveNode(c.get()));
  j["children"] = std::move(kids);
  return j;
}

static std::unique_ptr<Tree::Node> LoadNode(const nlohmann::json& j, Tree::Node* parent,
                                            uint64_t& max_blob, int depth) {
  if (depth > 512) throw std::runtime_error("tree too deep");
  auto n = std::make_unique<Tree::Node>();
  n->name = j.at("name").get<std::string>();
  if (parent && !SafeName(n->name)) throw std::runtime_error("unsafe name in saved tree");
  n->folder = j.at("folder").get<bool>();
  n->id = j.value("id", "");
  if (!n->id.empty() && !SafeName(n->id)) throw std::runtime_error("unsafe id in saved tree");
  n->shared = j.value("shared", false);
  n->read_only = j.value("readOnly", false);
  n->owner = j.value("owner", "");
  n->created = j.at("created").get<int64_t>();
  n->modified = j.at("modified").get<int64_t>();
  n->sync = j.at("sync").get<int64_t>();
  if (j.contains("deleted")) n->deleted = j["deleted"].get<int64_t>();
  n->old_path = j.value("oldPath", "");
  n->size = j.value("size", uint64_t{0});
  n->etag = j.value("etag", "");
  n->blob = j.value("blob", uint64_t{0});
  if (n->blob > max_blob) max_blob = n->blob;
  if (j.contains("data")) {
    auto d = Base64UrlDecode(j["data"].get<std::string>());
    if (!d || d->size() != n->size) throw std::runtime_error("bad content in saved tree");
    n->data = std::make_shared<const std::string>(std::move(*d));
  }
  n->parent = parent;
  for (auto& c : j.at("children")) {
    auto child = LoadNode(c, n.get(), max_blob, depth + 1);
    std::string key = child->Key();
    n->children[key] = std::move(child);
  }
  return n;
}

nlohmann::json Tree::Save() {
  std::lock_guard<std::mutex> l(mu_);
  return SaveNode(root_.get());
}

bool Tree::Load(const nlohmann::json& j) {
  std::lock_guard<std::mutex> l(mu_);
  try {
    uint64_t max_blob = 0;
    auto root = LoadNode(j, nullptr, max_blob, 0);
    for (const char* top : {"home", "shares", "trash"})
      if (!root->children.count(top)) return false;
    root_ = std::move(root);
    uint64_t cur = blob_seq_->load();
    while (cur < max_blob && !blob_seq_->compare_exchange_weak(cur, max_blob)) {
    }
    last_tick_ = std::max(last_tick_, root_->sync);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace testserver

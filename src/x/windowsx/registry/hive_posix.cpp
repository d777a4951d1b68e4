// The registry stand-in: one JSON file holding the two roots. Every operation
// re-reads the file and writes it back (temporary file and rename) under an
// exclusive lock on a side file, so several processes share one registry as
// they share the Windows one. Key and value names compare case-insensitively
// and keep the case they were created with; a handle follows its key by
// identity, so a handle on a deleted key fails with ERROR_KEY_DELETED even if
// a key of the same name is created again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "x/encx/encx.h"
#include "x/jsonx/jsonx.h"
#include "x/windowsx/registry/registry.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

using json = nlohmann::json;

// Longest key and value names accepted; SplitPath checks the first for each path component,
// SetValue the second.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Windows keeps a key at most 512 levels below its root.
constexpr size_t kMaxKeyDepth = 512;
// A hive file nests two JSON levels per key level (a "keys" list and the
// key), plus the document, a root and a value.
constexpr size_t kMaxJSONDepth = 2 * kMaxKeyDepth + 4;

// Upper-cases ASCII letters only; other bytes, those of multi-byte UTF-8 characters included, pass
// unchanged, so names differing only in non-ASCII case stay distinct. The length never changes,
// which lets SameName compare sizes first.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Fold(a) == Fold(b);
}

// One key of the loaded document. Its id is drawn from Doc::nextId, which only Open increments and
// which is saved with the file, so a recreated key gets a new id.
struct Node {
  uint64_t id = 0;
  std::string name;
  std::vector<RegValue> values;  // in the order they were first set
  std::vector<std::unique_ptr<Node>> keys;  // sorted by folded name, as Windows lists them

  // Linear search by case-insensitive name; null when absent. Names are folded on every
  // comparison.
  Node* Child(std::string_view n) const {
    for (auto& k : keys)
      if (SameName(k->name, n)) return k.get();
    return nullptr;
  }
  RegValue* Value(std::string_view n) {
    for (auto& v : values)
      if (SameName(v.name, n)) return &v;
    return nullptr;
  }
};

// The whole hive as one transaction reads it. The roots carry ids 1 and 2, which Hive::Root also
// gives its handles, so new keys start at 3; a missing file leaves this default, empty document.
struct Doc {
  uint64_t nextId = 3;
  Node hklm, hkcu;
  Doc() {
    hklm.id = 1;
    hklm.name = "HKEY_LOCAL_MACHINE";
    hkcu.id = 2;
    hkcu.name = "HKEY_CURRENT_USER";
  }
  Node& Root(RootKey r) { return r == RootKey::LocalMachine ? hklm : hkcu; }
};

// The type tag stored in the file and read back by NodeFromJSON.
const char* TypeName(RegType t) {
  switch (t) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_DWORD: return "REG_DWORD";
  }
  return "?";
}

// Names and texts are bytes here (an account folder under a home whose name
// is not UTF-8 is a real path), while JSON strings must be UTF-8: anything
// else is kept as {"bytes": base64url}, so it reads back unchanged.
json TextToJSON(const std::string& s) {
  if (jsonx::IsValidUTF8(s)) return s;
  return json{{"bytes", encx::Base64URLEncode(s, false)}};
}

// Accepts either form TextToJSON writes; a missing "bytes" member or bad base64 throws, which Load
// turns into ErrBadDB.
std::string TextFromJSON(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  auto raw = encx::Base64URLDecode(j.at("bytes").get<std::string>());
  if (!raw) throw std::runtime_error("bad bytes");
  return *raw;
}

// A DWORD value stores its number as data, a string value its text; subkeys nest under "keys" in
// their stored order.
json NodeToJSON(const Node& n) {
  json j;
  j["id"] = n.id;
  j["name"] = TextToJSON(n.name);
  json vals = json::array();
  for (auto& v : n.values) {
    json jv;
    jv["name"] = TextToJSON(v.name);
    jv["type"] = TypeName(v.type);
    if (v.type == REG_DWORD)
      jv["data"] = v.dword;
    else
      jv["data"] = TextToJSON(v.text);
    vals.push_back(std::move(jv));
  }
  j["values"] = std::move(vals);
  json keys = json::array();
  for (auto& k : n.keys) keys.push_back(NodeToJSON(*k));
  j["keys"] = std::move(keys);
  return j;
}

// depth: the node's level below its root; the file's JSON depth is bounded
// before this runs, so the recursion is too.
void NodeFromJSON(const json& j, Node& n, size_t depth) {
  if (depth > kMaxKeyDepth) throw std::runtime_error("key too deep");
  // Any missing member or wrong JSON type throws from at or get, which Load reports as ErrBadDB.
  n.id = j.at("id").get<uint64_t>();
  n.name = TextFromJSON(j.at("name"));
  for (auto& jv : j.at("values")) {
    RegValue v;
    v.name = TextFromJSON(jv.at("name"));
    auto t = jv.at("type").get<std::string>();
    if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
      v.type = t == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
      v.text = TextFromJSON(jv.at("data"));
    } else if (t == "REG_DWORD") {
      v.type = REG_DWORD;
      v.dword = jv.at("data").get<uint32_t>();
    } else {
      throw std::runtime_error("unknown value type " + t);
    }
    n.values.push_back(std::move(v));
  }
  // Subkeys keep the file's order; Node::keys stays sorted only as far as the file was written
  // sorted.
  for (auto& jk : j.at("keys")) {
    auto k = std::make_unique<Node>();
    NodeFromJSON(jk, *k, depth + 1);
    n.keys.push_back(std::move(k));
  }
}

// Splits a backslash path; empty components are refused.
errx::Result<std::vector<std::string>> SplitPath(std::string_view path) {
  // Example: A\B gives {"A", "B"}; an empty path gives no components, meaning the key itself; a
  // doubled or trailing backslash yields an empty component and ErrInvalidParameter, as does a
  // component over 255 bytes.
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.size() > kMaxKeyName) return ErrInvalidParameter();
    out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Each HiveKey keeps the Hive alive through a shared_ptr, and Root uses shared_from_this, so a
// Hive has to be owned by a shared_ptr, as OpenHive makes it.
class Hive : public Registry, public std::enable_shared_from_this<Hive> {
 public:
  explicit Hive(std::string path) : path_(std::move(path)) {}

  errx::Result<std::unique_ptr<Key>> Root(RootKey root) override;

  // Runs fn on the current document under both locks; writes the document
  // back when fn reports a change.
  errx::Error Transact(const std::function<errx::Error(Doc&, bool& changed)>& fn) {
    // mu_ orders threads of this process, the flock orders processes; the document is loaded
    // inside both, so fn sees the latest saved state.
    std::lock_guard<std::mutex> l(mu_);
    int lfd = -1;
    if (auto err = LockFile(lfd)) return err;
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lfd};
    Doc doc;
    if (auto err = Load(doc)) return err;
    bool changed = false;
    auto err = fn(doc, changed);
    // A change is saved even when fn then returns an error, and a save error replaces fn's error.
    if (changed) {
      if (auto serr = Save(doc)) return serr;
    }
    return err;
  }

 private:
  // Creates each directory above the hive file, parents first, with mode 0700, accepting existing
  // ones. For /h/u/.config/app/registry.json it tries /h, /h/u, /h/u/.config and /h/u/.config/app;
  // starting at index 1 keeps the leading slash from giving an empty path.
  errx::Error MakeParent() {
    auto slash = path_.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    std::string dir = path_.substr(0, slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') {
        std::string p = dir.substr(0, i);
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoCallError("mkdir " + p, errno);
      }
    }
    return {};
  }

  errx::Error LockFile(int& fd) {
    if (auto err = MakeParent()) return err;
    // The lock sits on a side file because Save replaces the hive by rename: a lock on the old
    // hive file would not cover the new one.
    std::string lp = path_ + ".lock";
    fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrnoCallError("open " + lp, errno);
    // Blocks until no other process holds the lock; a signal interrupting the wait retries it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoCallError("flock " + lp, e);
    }
    return {};
  }

  errx::Error Load(Doc& doc) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      // No file yet: the empty default document stands, and the first change creates the file.
      if (errno == ENOENT) return {};
      return ErrnoCallError("open " + path_, errno);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The depth bound keeps the parser and NodeFromJSON from recursing without limit on a deeply
    // nested file.
    auto j = jsonx::Parse(ss.str(), kMaxJSONDepth);
    if (!j) return errx::Error::Wrap(ErrBadDB(), path_);
    try {
      doc.nextId = j->at("next_id").get<uint64_t>();
      NodeFromJSON(j->at("HKEY_LOCAL_MACHINE"), doc.hklm, 0);
      NodeFromJSON(j->at("HKEY_CURRENT_USER"), doc.hkcu, 0);
    } catch (const std::exception&) {
      return errx::Error::Wrap(ErrBadDB(), path_);
    }
    return {};
  }

  errx::Error Save(const Doc& doc) {
    json j;
    j["next_id"] = doc.nextId;
    j["HKEY_LOCAL_MACHINE"] = NodeToJSON(doc.hklm);
    j["HKEY_CURRENT_USER"] = NodeToJSON(doc.hkcu);
    std::string text = j.dump(1);
    text += '\n';
    // Written to a temporary file beside the hive and renamed over it, so a reader under the lock
    // sees either the old or the new document whole; the same directory keeps both on one file
    // system, which rename needs.
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrnoCallError("open " + tmp, errno);
    size_t off = 0;
    // write may take fewer bytes than asked; the loop resumes at off and retries after EINTR.
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return ErrnoCallError("write " + tmp, e);
      }
      off += static_cast<size_t>(n);
    }
    // The descriptor is closed whether or not the data reached the disk.
    int serr = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && serr == 0) serr = errno;
    if (serr != 0) {
      ::unlink(tmp.c_str());
      return ErrnoCallError("fsync " + tmp, serr);
    }
    // A failed rename leaves the old hive file in place.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return ErrnoCallError("rename " + tmp, errno);
    return {};
  }

  const std::string path_;
  std::mutex mu_;
};

class HiveKey : public Key {
 public:
  // A handle holds its root, the stored names of its path from that root and the id of its key; it
  // keeps no node pointers, since each transaction loads a fresh document.
  HiveKey(std::shared_ptr<Hive> hive, RootKey root, std::vector<std::string> path, uint64_t id,
          uint32_t access)
      : hive_(std::move(hive)), root_(root), path_(std::move(path)), id_(id), access_(access) {}

  errx::Result<std::unique_ptr<Key>> OpenKey(std::string_view path, uint32_t access) override {
    return Open(path, access, false);
  }
  errx::Result<std::unique_ptr<Key>> CreateKey(std::string_view path, uint32_t access) override {
    return Open(path, access, true);
  }

  errx::Error SetValue(const RegValue& v) override {
    // Rights are checked against the access the handle was opened with, before any file work.
    if (!(access_ & KEY_SET_VALUE)) return ErrAccessDenied();
    if (v.name.size() > kMaxValueName) return ErrInvalidParameter();
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_DWORD) return ErrInvalidParameter();
    return hive_->Transact([&](Doc& doc, bool& changed) -> errx::Error {
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      RegValue nv = v;
      // Clears the field the type does not use, so the comparison below ignores stale data left in
      // it.
      if (nv.type == REG_DWORD) nv.text.clear(); else nv.dword = 0;
      if (RegValue* old = n->Value(v.name)) {
        // An existing value keeps the case of its stored name: setting "PATH" over "Path" leaves
        // the name "Path".
        nv.name = old->name;
        if (*old == nv) return {};  // nothing to write
        *old = std::move(nv);
      } else {
        n->values.push_back(std::move(nv));
      }
      changed = true;
      return {};
    });
  }

  errx::Result<RegValue> GetValue(std::string_view name) override {
    if (!(access_ & KEY_QUERY_VALUE)) return ErrAccessDenied();
    RegValue out;
    // Read-only: changed stays false, so the file is not rewritten.
    auto err = hive_->Transact([&](Doc& doc, bool&) -> errx::Error {
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      RegValue* v = n->Value(name);
      if (!v) return ErrFileNotFound();
      out = *v;
      return {};
    });
    if (err) return err;
    return out;
  }

  errx::Error DeleteValue(std::string_view name) override {
    if (!(access_ & KEY_SET_VALUE)) return ErrAccessDenied();
    return hive_->Transact([&](Doc& doc, bool& changed) -> errx::Error {
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      // Erasing keeps the order of the remaining values.
      auto it = std::find_if(n->values.begin(), n->values.end(),
                             [&](const RegValue& v) { return SameName(v.name, name); });
      if (it == n->values.end()) return ErrFileNotFound();
      n->values.erase(it);
      changed = true;
      return {};
    });
  }

  errx::Result<std::vector<std::string>> ReadValueNames(int max) override {
    if (!(access_ & KEY_QUERY_VALUE)) return ErrAccessDenied();
    return Names(max, [](Node& n, std::vector<std::string>& out) {
      for (auto& v : n.values) out.push_back(v.name);
    });
  }
  errx::Result<std::vector<std::string>> ReadSubKeyNames(int max) override {
    if (!(access_ & KEY_ENUMERATE_SUB_KEYS)) return ErrAccessDenied();
    return Names(max, [](Node& n, std::vector<std::string>& out) {
      for (auto& k : n.keys) out.push_back(k->name);
    });
  }

  errx::Error DeleteKey(std::string_view path) override {
    auto parts = SplitPath(path);
    if (!parts) return parts.error();
    return hive_->Transact([&](Doc& doc, bool& changed) -> errx::Error {
      // Resolving only checks that this handle's key still exists; the target is then found again
      // from the root by name.
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      // The key to delete and its parent, as full paths from the root.
      std::vector<std::string> full = path_;
      full.insert(full.end(), parts->begin(), parts->end());
      if (full.empty()) return ErrAccessDenied();  // a predefined root
      Node* parent = &doc.Root(root_);
      for (size_t i = 0; i + 1 < full.size(); ++i) {
        parent = parent->Child(full[i]);
        if (!parent) return ErrFileNotFound();
      }
      auto it = std::find_if(parent->keys.begin(), parent->keys.end(),
                             [&](const auto& k) { return SameName(k->name, full.back()); });
      if (it == parent->keys.end()) return ErrFileNotFound();
      // Only a key without subkeys is deleted; its values go with it.
      if (!(*it)->keys.empty()) return ErrAccessDenied();
      parent->keys.erase(it);
      changed = true;
      return {};
    });
  }

 private:
  // This handle's node, or null when the key was deleted.
  Node* Resolve(Doc& doc) const {
    // Example: a handle on Software\X with id 7 fails once X is deleted, even after X is recreated
    // with id 9.
    Node* n = &doc.Root(root_);
    for (auto& p : path_) {
      n = n->Child(p);
      if (!n) return nullptr;
    }
    return n->id == id_ ? n : nullptr;
  }

  // The listing runs inside the transaction; a max of zero or less keeps every name, otherwise the
  // list is cut to the first max.
  errx::Result<std::vector<std::string>> Names(
      int max, const std::function<void(Node&, std::vector<std::string>&)>& list) {
    std::vector<std::string> out;
    auto err = hive_->Transact([&](Doc& doc, bool&) -> errx::Error {
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      list(*n, out);
      return {};
    });
    if (err) return err;
    if (max > 0 && out.size() > static_cast<size_t>(max)) out.resize(static_cast<size_t>(max));
    return out;
  }

  errx::Result<std::unique_ptr<Key>> Open(std::string_view path, uint32_t access, bool create) {
    auto parts = SplitPath(path);
    if (!parts) return parts.error();
    // full collects stored names, not the caller's: opening "software\x" where "Software\X" exists
    // gives the path {"Software", "X"}.
    std::vector<std::string> full = path_;
    uint64_t id = 0;
    auto err = hive_->Transact([&](Doc& doc, bool& changed) -> errx::Error {
      Node* n = Resolve(doc);
      if (!n) return ErrKeyDeleted();
      for (auto& p : *parts) {
        Node* c = n->Child(p);
        if (!c) {
          if (!create) return ErrFileNotFound();
          // Nothing is written when any key of the path would be too deep.
          if (path_.size() + parts->size() > kMaxKeyDepth) {
            // Resetting changed also drops keys this call created earlier in the loop: they exist
            // only in this document, which is then discarded unsaved.
            changed = false;
            return ErrInvalidParameter();
          }
          auto nk = std::make_unique<Node>();
          nk->id = doc.nextId++;
          nk->name = p;
          c = nk.get();
          // Inserted at its place in folded-name order, so the keys stay sorted as ReadSubKeyNames
          // lists them.
          auto pos = std::lower_bound(n->keys.begin(), n->keys.end(), Fold(p),
                                      [](const auto& k, const std::string& f) { return Fold(k->name) < f; });
          n->keys.insert(pos, std::move(nk));
          changed = true;
        }
        full.push_back(c->name);
        n = c;
      }
      id = n->id;
      return {};
    });
    if (err) return err;
    // The new handle carries the requested access and the id found or created in this one
    // transaction.
    return std::unique_ptr<Key>(std::make_unique<HiveKey>(hive_, root_, std::move(full), id, access));
  }

  std::shared_ptr<Hive> hive_;
  RootKey root_;
  std::vector<std::string> path_;
  uint64_t id_;
  uint32_t access_;
};

errx::Result<std::unique_ptr<Key>> Hive::Root(RootKey root) {
  // Roots are opened with KEY_ALL_ACCESS and with ids 1 and 2, matching Doc's roots.
  if (root != RootKey::CurrentUser && root != RootKey::LocalMachine) return ErrInvalidParameter();
  return std::unique_ptr<Key>(std::make_unique<HiveKey>(shared_from_this(), root,
                                                        std::vector<std::string>{},
                                                        root == RootKey::LocalMachine ? 1 : 2,
                                                        KEY_ALL_ACCESS));
}

// The environment variable wins; XDG_CONFIG_HOME counts only when absolute, then HOME's .config,
// then /tmp.
std::string DefaultHivePath() {
  if (const char* p = std::getenv("VANTRY_REGISTRY_HIVE"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/vantry-desktop/registry.json";
}

}  // namespace

std::shared_ptr<Registry> OpenHive(std::string path) { return std::make_shared<Hive>(std::move(path)); }

Registry& SystemRegistry() {
  // Made once, on first use, and kept for the life of the process.
  static std::shared_ptr<Registry> reg = OpenHive(DefaultHivePath());
  return *reg;
}

}  // namespace windowsx

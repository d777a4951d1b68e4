// The cache tree: lookup, copy, names, and the cache file's JSON.
#include <algorithm>
#include <vector>
#include <string>

#include "remotefs/remotefs.h"

namespace remotefs {

using nlohmann::json;

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool Covers(std::string_view dir, std::string_view path) {
  if (dir == "/") return true;
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

bool AddChangedPath(std::vector<std::string>& list, const std::string& path) {
  for (const auto& c : list) {
    if (Covers(c, path)) return false;
  }
  list.push_back(path);
  return true;
}

cacheObject* FindNode(const Tree& root, std::string_view path) {
  cacheObject* n = root.get();
  if (!n) return nullptr;
  size_t start = path.empty() || path.front() != '/' ? 0 : 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view el = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (el.empty()) break;  // the first empty element ends the walk
    auto it = n->Children.find(std::string(el));
    if (it == n->Children.end() || !it->second) return nullptr;
    n = it->second.get();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n;
}

namespace {

Tree CopyNode(const cacheObject& src) {
  auto n = std::make_shared<cacheObject>();
  n->Folder = src.Folder;
  for (auto& [k, v] : src.Children) {
    if (v) n->Children.emplace_hint(n->Children.end(), k, CopyNode(*v));
  }
  return n;
}

void AppendNode(std::string& out, const cacheObject* n) {
  if (!n) {
    out += "null";
    return;
  }
  out += "{\"Folder\":";
  if (n->Folder) {
    out += api::ToJSON(*n->Folder).dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    out += "null";
  }
  out += ",\"Children\":{";
  bool first = true;
  for (auto& [k, v] : n->Children) {
    if (!first) out += ',';
    first = false;
    out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ':';
    AppendNode(out, v.get());
  }
  out += "}}";
}

}  // namespace

cacheObject::~cacheObject() {
  std::vector<std::shared_ptr<cacheObject>> pending;
  for (auto& [k, v] : Children) pending.push_back(std::move(v));
  Children.clear();
  while (!pending.empty()) {
    auto n = std::move(pending.back());
    pending.pop_back();
    if (!n) continue;
    for (auto& [k, v] : n->Children) pending.push_back(std::move(v));
    n->Children.clear();
  }
}

Tree DeepCopy(const Tree& t) { return t ? CopyNode(*t) : nullptr; }

std::string EncodeCache(const Tree& root) {
  std::string out = "{\"Root\":";
  AppendNode(out, root.get());
  out += "}\n";
  return out;
}

}  // namespace remotefs

// In-memory listers for the engine's tests: children are the items whose parent path is the
// listed directory, in the order they were given. With `direct`, one child is looked up
// without listing its folder, as the product's listers do; `listed` records every listing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fsync/fsync.h"

namespace vantry::fsync::testing {

inline std::string ParentOf(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return p.substr(0, pos);
}

class MemLocal final : public LocalFS {
 public:
  explicit MemLocal(LocalItems items = {}) : items(std::move(items)) {}
  Error GetChildren(const std::string& p, LocalItems& out) override {
    ++calls;
    listed.push_back(p);
    if (failOn.contains(p)) return Error("local listing failed: " + p);
    for (const auto& i : items) {
      if (i.RelativePath != "/" && ParentOf(i.RelativePath) == p) out.push_back(i);
    }
    return {};
  }
  Error GetChild(const std::string& p, const std::string& child, LocalItems& out) override {
    if (!direct) return LocalFS::GetChild(p, child, out);
    if (failOn.contains(p)) return Error("local listing failed: " + p);
    for (const auto& i : items) {
      if (i.RelativePath == child && child != "/" && ParentOf(child) == p) out.push_back(i);
    }
    return {};
  }
  LocalItems items;
  std::set<std::string> failOn;
  int calls = 0;
  bool direct = false;
  std::vector<std::string> listed;
};

class MemRemote final : public RemoteFS {
 public:
  explicit MemRemote(RemoteItems items = {}) : items(std::move(items)) {}
  Error GetChildren(const std::string& p, RemoteItems& out) override {
    listed.push_back(p);
    if (failOn.contains(p)) return Error("remote listing failed: " + p);
    for (const auto& i : items) {
      if (i.RelativePath != "/" && ParentOf(i.RelativePath) == p) out.push_back(i);
    }
    return {};
  }
  Error GetChild(const std::string& p, const std::string& child, RemoteItems& out) override {
    if (!direct) return RemoteFS::GetChild(p, child, out);
    if (failOn.contains(p)) return Error("remote listing failed: " + p);
    for (const auto& i : items) {
      if (i.RelativePath == child && child != "/" && ParentOf(child) == p) out.push_back(i);
    }
    return {};
  }
  RemoteItems items;
  std::set<std::string> failOn;
  bool direct = false;
  std::vector<std::string> listed;
};

}  // namespace vantry::fsync::testing

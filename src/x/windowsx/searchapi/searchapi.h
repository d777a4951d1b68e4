// The Windows Search calls that put a folder in the index: the search
// manager, the "SystemIndex" catalog and its crawl scope manager. Each holder
// releases its interface when discarded. Linux stand-in: default scope rules
// are recorded in the registry under HKLM and DefaultRulesKey, one subkey
// per rule (values URL, Include, FollowFlags, Default), written by SaveAll;
// nothing crawls them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"
#include "x/windowsx/registry/registry.h"

namespace searchapi {

inline constexpr char iid_CSearchManager[] = "{7D096C5F-AC08-4f1f-BEB7-5C22C517CE39}";
inline constexpr char iid_ISearchManager[] = "{AB310581-AC80-11D1-8DF3-00C04FB6EF69}";
inline constexpr char MSSEARCH_INDEX[] = "SystemIndex";
inline constexpr uint32_t FF_INDEXCOMPLEXURLS = 1;
inline constexpr uint32_t FF_SUPPRESSINDEXING = 2;
inline constexpr uint32_t CLSCTX_SERVER = 21;
inline constexpr char DefaultRulesKey[] =
    "SOFTWARE\\Microsoft\\Windows Search\\CrawlScopeManager\\Windows\\SystemIndex\\DefaultRules";

struct ScopeRule {
  std::string URL;
  bool Include = true;
  uint32_t FollowFlags = 0;
  bool operator==(const ScopeRule&) const = default;
};

// One COM reference; Release on destruction prints
// "BUG: release of <name> returned %#x" when the count does not reach zero.
class comRef {
 public:
  comRef(const char* name, std::shared_ptr<windowsx::Registry> reg) : name_(name), reg_(std::move(reg)) {}
  comRef(comRef&& o) noexcept : name_(o.name_), reg_(std::move(o.reg_)), refs_(o.refs_) { o.refs_ = 0; }
  comRef& operator=(comRef&&) = delete;
  ~comRef();

 protected:
  const char* name_;
  std::shared_ptr<windowsx::Registry> reg_;
  uint32_t refs_ = 1;
};

class ISearchCrawlScopeManager : public comRef {
 public:
  explicit ISearchCrawlScopeManager(std::shared_ptr<windowsx::Registry> reg)
      : comRef("ISearchCrawlScopeManager", std::move(reg)) {}
  // "Error ISearchCrawlScopeManager->AddDefaultScopeRule result %#x".
  errx::Error AddDefaultScopeRule(std::string_view url, bool include, uint32_t followFlags);
  // "Error ISearchCrawlScopeManager->SaveAll result %#x".
  errx::Error SaveAll();

 private:
  std::vector<ScopeRule> pending_;
};

class ISearchCatalogManager : public comRef {
 public:
  explicit ISearchCatalogManager(std::shared_ptr<windowsx::Registry> reg)
      : comRef("ISearchCatalogManager", std::move(reg)) {}
  // "Error ISearchCatalogManager->GetCrawlScopeManager result %#x".
  errx::Result<ISearchCrawlScopeManager> GetCrawlScopeManager();
};

class ISearchManager : public comRef {
 public:
  explicit ISearchManager(std::shared_ptr<windowsx::Registry> reg)
      : comRef("ISearchManager", std::move(reg)) {}
  // "Error ISearchManager->GetCatalog result %#x".
  errx::Result<ISearchCatalogManager> GetCatalog(std::string_view name);
};

// CoCreateInstance of the search manager (the system's registry).
errx::Result<ISearchManager> NewISearchManager();
// The same over a given registry (tests).
errx::Result<ISearchManager> NewISearchManager(std::shared_ptr<windowsx::Registry> reg);

// The default scope rules recorded so far (stand-in reader).
errx::Result<std::vector<ScopeRule>> ReadDefaultScopeRules(windowsx::Registry& reg);

}  // namespace searchapi

// The Windows Search calls that put a folder in the index: the search
// manager, the "SystemIndex" catalog and its crawl scope manager. Each holder
// releases its interface when discarded. Windows: the search service's COM
// objects (searchapi_win32.cpp; the calling thread must have initialised
// COM). Linux stand-in: default scope rules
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
  comRef(comRef&& o) noexcept;
  comRef& operator=(comRef&&) = delete;
  ~comRef();

 protected:
  const char* name_;
#ifdef _WIN32
  comRef(const char* name, void* com) : name_(name), com_(com) {}
  void* com_;  // the interface pointer
#else
  comRef(const char* name, std::shared_ptr<windowsx::Registry> reg) : name_(name), reg_(std::move(reg)) {}
  std::shared_ptr<windowsx::Registry> reg_;
  uint32_t refs_ = 1;
#endif
};

#ifdef _WIN32
#define VANTRY_SEARCH_HOLDER(T, Name) \
  explicit T(void* com) : comRef(Name, com) {}
#else
#define VANTRY_SEARCH_HOLDER(T, Name) \
  explicit T(std::shared_ptr<windowsx::Registry> reg) : comRef(Name, std::move(reg)) {}
#endif

class ISearchCrawlScopeManager : public comRef {
 public:
  VANTRY_SEARCH_HOLDER(ISearchCrawlScopeManager, "ISearchCrawlScopeManager")
  // "Error ISearchCrawlScopeManager->AddDefaultScopeRule result %#x".
  errx::Error AddDefaultScopeRule(std::string_view url, bool include, uint32_t followFlags);
  // "Error ISearchCrawlScopeManager->SaveAll result %#x".
  errx::Error SaveAll();

#ifndef _WIN32
 private:
  std::vector<ScopeRule> pending_;
#endif
};

class ISearchCatalogManager : public comRef {
 public:
  VANTRY_SEARCH_HOLDER(ISearchCatalogManager, "ISearchCatalogManager")
  // "Error ISearchCatalogManager->GetCrawlScopeManager result %#x".
  errx::Result<ISearchCrawlScopeManager> GetCrawlScopeManager();
};

class ISearchManager : public comRef {
 public:
  VANTRY_SEARCH_HOLDER(ISearchManager, "ISearchManager")
  // "Error ISearchManager->GetCatalog result %#x".
  errx::Result<ISearchCatalogManager> GetCatalog(std::string_view name);
};

#undef VANTRY_SEARCH_HOLDER

// CoCreateInstance of the search manager ("Error CoCreateInstance result
// %#x"); on Linux over the system's registry.
errx::Result<ISearchManager> NewISearchManager();
#ifndef _WIN32
// The stand-in over a given registry (tests).
errx::Result<ISearchManager> NewISearchManager(std::shared_ptr<windowsx::Registry> reg);

// The default scope rules recorded so far (stand-in reader).
errx::Result<std::vector<ScopeRule>> ReadDefaultScopeRules(windowsx::Registry& reg);
#endif

}  // namespace searchapi

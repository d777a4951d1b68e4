#include "x/windowsx/searchapi/searchapi.h"

#include <cstdio>

#include "x/windowsx/sys/sys.h"

namespace searchapi {
namespace {

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

uint32_t HResultOf(const errx::Error& err) {
  if (err.Is(windowsx::ErrAccessDenied())) return windowsx::E_ACCESSDENIED;
  if (err.Is(windowsx::ErrFileNotFound())) return windowsx::HRESULT_FILE_NOT_FOUND;
  return windowsx::E_FAIL;
}

}  // namespace

comRef::comRef(comRef&& o) noexcept : name_(o.name_), reg_(std::move(o.reg_)), refs_(o.refs_) { o.refs_ = 0; }

comRef::~comRef() {
  if (refs_ == 0) return;  // moved from
  --refs_;
  if (refs_ != 0) std::printf("BUG: release of %s returned %s\n", name_, windowsx::HexHR(refs_).c_str());
}

errx::Result<ISearchManager> NewISearchManager(std::shared_ptr<windowsx::Registry> reg) {
  if (!reg) return windowsx::HResultError("Error CoCreateInstance", windowsx::E_INVALIDARG);
  return ISearchManager(std::move(reg));
}

errx::Result<ISearchManager> NewISearchManager() {
  // The system registry lives for the whole process.
  static std::shared_ptr<windowsx::Registry> sys(&windowsx::SystemRegistry(), [](windowsx::Registry*) {});
  return NewISearchManager(sys);
}

errx::Result<ISearchCatalogManager> ISearchManager::GetCatalog(std::string_view name) {
  if (Fold(name) != Fold(MSSEARCH_INDEX)) {
    return windowsx::HResultError("Error ISearchManager->GetCatalog", windowsx::E_INVALIDARG);
  }
  return ISearchCatalogManager(reg_);
}

errx::Result<ISearchCrawlScopeManager> ISearchCatalogManager::GetCrawlScopeManager() {
  return ISearchCrawlScopeManager(reg_);
}

errx::Error ISearchCrawlScopeManager::AddDefaultScopeRule(std::string_view url, bool include,
                                                          uint32_t followFlags) {
  if (url.empty() || url.find("://") == std::string_view::npos || url.find('\0') != std::string_view::npos) {
    return windowsx::HResultError("Error ISearchCrawlScopeManager->AddDefaultScopeRule", windowsx::E_INVALIDARG);
  }
  pending_.push_back(ScopeRule{std::string(url), include, followFlags});
  return {};
}

errx::Error ISearchCrawlScopeManager::SaveAll() {
  auto fail = [](const errx::Error& e) {
    return windowsx::HResultError("Error ISearchCrawlScopeManager->SaveAll", HResultOf(e));
  };
  auto root = reg_->Root(windowsx::RootKey::LocalMachine);
  if (!root) return fail(root.error());
  auto rules = (*root)->CreateKey(DefaultRulesKey, windowsx::KEY_ALL_ACCESS);
  if (!rules) return fail(rules.error());
  for (const ScopeRule& r : pending_) {
    auto names = (*rules)->ReadSubKeyNames(0);
    if (!names) return fail(names.error());
    // A rule for the same URL is replaced, not repeated.
    std::string slot;
    unsigned next = 0;
    for (auto& n : *names) {
      unsigned idx = 0;
      if (std::sscanf(n.c_str(), "%u", &idx) == 1 && idx + 1 > next) next = idx + 1;
      auto k = (*rules)->OpenKey(n, windowsx::KEY_READ);
      if (!k) continue;
      auto url = (*k)->GetValue("URL");
      if (url && Fold(url->text) == Fold(r.URL)) slot = n;
    }
    if (slot.empty()) slot = std::to_string(next);
    auto k = (*rules)->CreateKey(slot, windowsx::KEY_ALL_ACCESS);
    if (!k) return fail(k.error());
    for (const windowsx::RegValue& v :
         {windowsx::RegValue{"URL", windowsx::REG_SZ, r.URL, 0},
          windowsx::RegValue{"Include", windowsx::REG_DWORD, {}, r.Include ? 1u : 0u},
          windowsx::RegValue{"FollowFlags", windowsx::REG_DWORD, {}, r.FollowFlags},
          windowsx::RegValue{"Default", windowsx::REG_DWORD, {}, 1}}) {
      if (auto err = (*k)->SetValue(v)) return fail(err);
    }
  }
  pending_.clear();
  return {};
}

errx::Result<std::vector<ScopeRule>> ReadDefaultScopeRules(windowsx::Registry& reg) {
  std::vector<ScopeRule> out;
  auto root = reg.Root(windowsx::RootKey::LocalMachine);
  if (!root) return root.error();
  auto rules = (*root)->OpenKey(DefaultRulesKey, windowsx::KEY_READ);
  if (!rules) {
    if (rules.error().Is(windowsx::ErrFileNotFound())) return out;
    return rules.error();
  }
  auto names = (*rules)->ReadSubKeyNames(0);
  if (!names) return names.error();
  for (auto& n : *names) {
    auto k = (*rules)->OpenKey(n, windowsx::KEY_READ);
    if (!k) return k.error();
    auto url = (*k)->GetValue("URL");
    auto inc = (*k)->GetValue("Include");
    auto ff = (*k)->GetValue("FollowFlags");
    if (!url || !inc || !ff) continue;
    out.push_back(ScopeRule{url->text, inc->dword != 0, ff->dword});
  }
  return out;
}

}  // namespace searchapi

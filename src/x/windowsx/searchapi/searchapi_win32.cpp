// Windows Search over COM. The toolchain's SDK has no searchapi.h, so the
// three interfaces are declared here up to the methods called: a COM
// interface is its vtable, and the slots before them are kept in order.
#include "x/windowsx/searchapi/searchapi.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"

#include <cstdio>

#include <windows.h>
// after windows.h
#include <objbase.h>

namespace searchapi {
namespace {

// The search service's interfaces (SearchAPI.idl), slots in vtable order.
struct ISearchCrawlScopeManagerVtbl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddDefaultScopeRule(LPCWSTR url, BOOL include, DWORD followFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRoot(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveRoot(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumerateRoots(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHierarchicalScope(LPCWSTR, BOOL, BOOL, BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddUserScopeRule(LPCWSTR, BOOL, BOOL, DWORD) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScopeRule(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumerateScopeRules(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasParentScopeRule(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasChildScopeRule(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IncludedInCrawlScope(LPCWSTR, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE IncludedInCrawlScopeEx(LPCWSTR, BOOL*, int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevertToDefaultScopes() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAll() = 0;
};

struct ISearchCatalogManagerVtbl : IUnknown {
  // get_Name ... get_DiacriticSensitivity: 25 slots not called here.
  virtual HRESULT STDMETHODCALLTYPE slot00() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot01() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot02() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot03() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot04() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot05() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot06() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot07() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot08() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot09() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot10() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot11() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot12() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot13() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot14() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot15() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot16() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot17() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot18() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot19() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot20() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot21() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot22() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot23() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot24() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCrawlScopeManager(ISearchCrawlScopeManagerVtbl** out) = 0;
};

struct ISearchManagerVtbl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetIndexerVersionStr(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIndexerVersion(DWORD*, DWORD*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameter(LPCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetParameter(LPCWSTR, const void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProxyName(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BypassList(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProxy(int, BOOL, DWORD, LPCWSTR, LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCatalog(LPCWSTR name, ISearchCatalogManagerVtbl** out) = 0;
};

errx::Error HR(const char* prefix, HRESULT hr) { return windowsx::HResultError(prefix, static_cast<uint32_t>(hr)); }

errx::Result<::GUID> ParseGUID(const char* text) {
  ::GUID g;
  std::wstring w = sysx::Widen(text);
  HRESULT hr = CLSIDFromString(w.c_str(), &g);
  if (FAILED(hr)) return HR("Error CLSIDFromString", hr);
  return g;
}

template <class T>
T* As(void* p) {
  return static_cast<T*>(p);
}

}  // namespace

comRef::comRef(comRef&& o) noexcept : name_(o.name_), com_(o.com_) { o.com_ = nullptr; }

comRef::~comRef() {
  if (!com_) return;  // moved from
  ULONG n = static_cast<IUnknown*>(com_)->Release();
  if (n != 0) std::printf("BUG: release of %s returned %s\n", name_, windowsx::HexHR(n).c_str());
}

errx::Result<ISearchManager> NewISearchManager() {
  auto clsid = ParseGUID(iid_CSearchManager);
  if (!clsid) return clsid.error();
  auto iid = ParseGUID(iid_ISearchManager);
  if (!iid) return iid.error();
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(*clsid, nullptr, CLSCTX_SERVER, *iid, &p);
  if (FAILED(hr)) return HR("Error CoCreateInstance", hr);
  return ISearchManager(p);
}

errx::Result<ISearchCatalogManager> ISearchManager::GetCatalog(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return HR("Error ISearchManager->GetCatalog", E_INVALIDARG);
  ISearchCatalogManagerVtbl* out = nullptr;
  HRESULT hr = As<ISearchManagerVtbl>(com_)->GetCatalog(sysx::Widen(name).c_str(), &out);
  if (FAILED(hr)) return HR("Error ISearchManager->GetCatalog", hr);
  return ISearchCatalogManager(static_cast<IUnknown*>(out));
}

errx::Result<ISearchCrawlScopeManager> ISearchCatalogManager::GetCrawlScopeManager() {
  ISearchCrawlScopeManagerVtbl* out = nullptr;
  HRESULT hr = As<ISearchCatalogManagerVtbl>(com_)->GetCrawlScopeManager(&out);
  if (FAILED(hr)) return HR("Error ISearchCatalogManager->GetCrawlScopeManager", hr);
  return ISearchCrawlScopeManager(static_cast<IUnknown*>(out));
}

errx::Error ISearchCrawlScopeManager::AddDefaultScopeRule(std::string_view url, bool include, uint32_t followFlags) {
  if (url.find('\0') != std::string_view::npos) {
    return HR("Error ISearchCrawlScopeManager->AddDefaultScopeRule", E_INVALIDARG);
  }
  HRESULT hr = As<ISearchCrawlScopeManagerVtbl>(com_)->AddDefaultScopeRule(sysx::Widen(url).c_str(),
                                                                           include ? TRUE : FALSE, followFlags);
  if (FAILED(hr)) return HR("Error ISearchCrawlScopeManager->AddDefaultScopeRule", hr);
  return {};
}

errx::Error ISearchCrawlScopeManager::SaveAll() {
  HRESULT hr = As<ISearchCrawlScopeManagerVtbl>(com_)->SaveAll();
  if (FAILED(hr)) return HR("Error ISearchCrawlScopeManager->SaveAll", hr);
  return {};
}

}  // namespace searchapi

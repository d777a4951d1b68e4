// The shell's property system over COM. shell32.h names some shell
// constants itself, so it comes before the SDK headers, whose macros would
// rewrite those names.
#include "x/windowsx/shell32/shell32.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <windows.h>
// after windows.h
#include <propsys.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <shobjidl.h>

// propsys.dll exports it; the SDK headers of this toolchain do not declare it.
extern "C" HRESULT WINAPI InitPropVariantFromUInt64Vector(const ULONGLONG* prgn, ULONG cElems, PROPVARIANT* ppropvar);

namespace shell32 {
namespace {

static_assert(sizeof(PropVariant) == sizeof(::PROPVARIANT));
static_assert(offsetof(PropVariant, cauh) == offsetof(::PROPVARIANT, cauh));
static_assert(sizeof(GUID) == sizeof(::GUID));
static_assert(sizeof(PropertyKey) == sizeof(::PROPERTYKEY));

::GUID ToGUID(const shell32::GUID& g) {
  ::GUID out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}
::PROPERTYKEY ToKey(const PropertyKey& k) { return ::PROPERTYKEY{ToGUID(k.fmtid), k.pid}; }

errx::Error Bug(const char* what, ULONG count) {
  return errx::Error::New(std::string("BUG: release of ") + what + " returned " + windowsx::HexHR(count) + "\n");
}

errx::Error HR(const char* prefix, HRESULT hr) { return windowsx::HResultError(prefix, static_cast<uint32_t>(hr)); }

std::mutex hookMu;
std::function<void(uint32_t, uint32_t, const std::string&)> hook;

}  // namespace

errx::Result<IShellItem2> SHCreateShellItem2FromParsingName(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return HR("Error SHCreateItemFromParsingName", E_INVALIDARG);
  }
  ::IShellItem2* p = nullptr;
  const ::GUID iid = ToGUID(iid_IShellItem2);
  HRESULT hr = ::SHCreateItemFromParsingName(sysx::Widen(path).c_str(), nullptr, iid, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return HR("Error SHCreateItemFromParsingName", hr);
  IShellItem2 item;
  item.path_ = path;
  item.com_ = p;
  return item;
}

errx::Result<IPropertyStore> IShellItem2::GetPropertyStore(uint32_t flags) {
  if (!com_) return HR("Error GetPropertyStore", E_INVALIDARG);
  ::IPropertyStore* p = nullptr;
  const ::GUID iid = ToGUID(iid_IPropertyStore);
  HRESULT hr = static_cast<::IShellItem2*>(com_)->GetPropertyStore(static_cast<GETPROPERTYSTOREFLAGS>(flags), iid,
                                                                    reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return HR("Error GetPropertyStore", hr);
  if (!p) return errx::Error::New("Microsoft bug GetPropertyStore nil handle S_OK");
  IPropertyStore store;
  store.path_ = path_;
  store.com_ = p;
  return store;
}

errx::Error IShellItem2::Release() {
  if (!com_) return Bug("IShellItem2", 0xffffffff);
  ULONG n = static_cast<::IShellItem2*>(com_)->Release();
  com_ = nullptr;
  return n ? Bug("IShellItem2", n) : errx::Error{};
}

errx::Error IPropertyStore::SetValue(const PropVariant& v, const PropertyKey& key) {
  if (!com_) return HR("Error SetValue", E_INVALIDARG);
  const ::PROPERTYKEY k = ToKey(key);
  HRESULT hr = static_cast<::IPropertyStore*>(com_)->SetValue(k, *reinterpret_cast<const ::PROPVARIANT*>(&v));
  if (FAILED(hr)) return HR("Error SetValue", hr);
  return {};
}

errx::Error IPropertyStore::Commit() {
  if (!com_) return HR("Error Commit", E_INVALIDARG);
  HRESULT hr = static_cast<::IPropertyStore*>(com_)->Commit();
  if (FAILED(hr)) return HR("Error Commit", hr);
  return {};
}

errx::Error IPropertyStore::Release() {
  if (!com_) return Bug("IPropertyStore", 0xffffffff);
  ULONG n = static_cast<::IPropertyStore*>(com_)->Release();
  com_ = nullptr;
  return n ? Bug("IPropertyStore", n) : errx::Error{};
}

errx::Result<PropVariant> InitPropVariantFromUInt64Vector(std::span<const uint64_t> values) {
  PropVariant v;
  HRESULT hr = ::InitPropVariantFromUInt64Vector(values.empty() ? nullptr : reinterpret_cast<const ULONGLONG*>(values.data()),
                                                 static_cast<ULONG>(values.size()),
                                                 reinterpret_cast<::PROPVARIANT*>(&v));
  if (FAILED(hr)) return HR("Error InitPropVariantFromUInt64Vector", hr);
  return v;
}

errx::Error PropvariantClear(PropVariant& v) {
  HRESULT hr = ::PropVariantClear(reinterpret_cast<::PROPVARIANT*>(&v));
  if (FAILED(hr)) return HR("Error PropVarianClear", hr);
  return {};
}

errx::Error ShChangeNotify(uint32_t event, uint32_t flags, const std::string* item1, const std::string* item2) {
  for (const std::string* s : {item1, item2}) {
    if (s && s->find('\0') != std::string::npos) return errx::Error::New("invalid argument");
  }
  {
    std::lock_guard<std::mutex> l(hookMu);
    if (hook) hook(event, flags, item1 ? *item1 : std::string());
  }
  std::wstring w1 = item1 ? sysx::Widen(*item1) : std::wstring();
  std::wstring w2 = item2 ? sysx::Widen(*item2) : std::wstring();
  ::SHChangeNotify(static_cast<LONG>(event), flags, item1 ? w1.c_str() : nullptr, item2 ? w2.c_str() : nullptr);
  return {};
}

void SetChangeNotifyHook(std::function<void(uint32_t, uint32_t, const std::string&)> h) {
  std::lock_guard<std::mutex> l(hookMu);
  hook = std::move(h);
}

namespace {

// The value of one property of an item, through its property store.
errx::Result<::PROPVARIANT> ReadProperty(const std::string& path, const PropertyKey& key) {
  if (path.find('\0') != std::string::npos) return HR("Error SHGetPropertyStoreFromParsingName", E_INVALIDARG);
  ::IPropertyStore* store = nullptr;
  const ::GUID iid = ToGUID(iid_IPropertyStore);
  HRESULT hr = ::SHGetPropertyStoreFromParsingName(sysx::Widen(path).c_str(), nullptr, GPS_DEFAULT, iid,
                                                   reinterpret_cast<void**>(&store));
  if (FAILED(hr)) return HR("Error SHGetPropertyStoreFromParsingName", hr);
  ::PROPVARIANT v;
  PropVariantInit(&v);
  hr = store->GetValue(ToKey(key), &v);
  store->Release();
  if (FAILED(hr)) return HR("Error GetValue", hr);
  return v;
}

}  // namespace

errx::Result<std::optional<uint32_t>> ReadTransferStatus(const std::string& path) {
  auto v = ReadProperty(path, pkey_SyncTransferStatus);
  if (!v) return v.error();
  std::optional<uint32_t> out;
  if (v->vt == VT_UI4) out = v->ulVal;
  PropVariantClear(&*v);
  return out;
}

errx::Result<std::optional<std::pair<uint64_t, uint64_t>>> ReadTransferProgress(const std::string& path) {
  auto v = ReadProperty(path, pkey_StorageProviderTransferProgress);
  if (!v) return v.error();
  std::optional<std::pair<uint64_t, uint64_t>> out;
  if (v->vt == (VT_VECTOR | VT_UI8) && v->cauh.cElems == 2) {
    out = std::make_pair(static_cast<uint64_t>(v->cauh.pElems[0].QuadPart),
                         static_cast<uint64_t>(v->cauh.pElems[1].QuadPart));
  }
  PropVariantClear(&*v);
  return out;
}

}  // namespace shell32

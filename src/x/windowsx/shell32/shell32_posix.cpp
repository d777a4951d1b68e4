#include "x/windowsx/shell32/shell32.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "x/windowsx/sys/sys.h"

namespace shell32 {
namespace {

constexpr uint32_t E_OUTOFMEMORY = 0x8007000E;
constexpr uint32_t DISP_E_BADVARTYPE = 0x80020008;

std::string KeyAttr(const PropertyKey& k) {
  if (k == pkey_SyncTransferStatus) return XattrStatus;
  if (k == pkey_StorageProviderTransferProgress) return XattrProgress;
  char buf[80];
  std::snprintf(buf, sizeof buf, "user.vantry.shell.%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x.%u",
                k.fmtid.Data1, k.fmtid.Data2, k.fmtid.Data3, k.fmtid.Data4[0], k.fmtid.Data4[1],
                k.fmtid.Data4[2], k.fmtid.Data4[3], k.fmtid.Data4[4], k.fmtid.Data4[5], k.fmtid.Data4[6],
                k.fmtid.Data4[7], k.pid);
  return buf;
}

errx::Error Bug(const char* what, uint32_t count) {
  return errx::Error::New(std::string("BUG: release of ") + what + " returned " + windowsx::HexHR(count) + "\n");
}

std::mutex hookMu;
std::function<void(uint32_t, uint32_t, const std::string&)> hook;

errx::Result<std::optional<std::string>> ReadAttr(const std::string& path, const char* name) {
  char buf[128];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA) return std::optional<std::string>{};
    return windowsx::ErrnoCallError("getxattr", errno);
  }
  return std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

errx::Result<IShellItem2> SHCreateShellItem2FromParsingName(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return windowsx::HResultError("Error SHCreateItemFromParsingName", windowsx::E_INVALIDARG);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return windowsx::HResultError("Error SHCreateItemFromParsingName", windowsx::HResultFromErrno(errno));
  }
  IShellItem2 item;
  item.path_ = path;
  item.refs_ = 1;
  return item;
}

errx::Result<IPropertyStore> IShellItem2::GetPropertyStore(uint32_t flags) {
  if (refs_ == 0) return windowsx::HResultError("Error GetPropertyStore", windowsx::E_INVALIDARG);
  IPropertyStore store;
  store.path_ = path_;
  store.refs_ = 1;
  return store;
}

errx::Error IShellItem2::Release() {
  if (refs_ == 0) return Bug("IShellItem2", 0xffffffff);
  --refs_;
  return refs_ ? Bug("IShellItem2", refs_) : errx::Error{};
}

errx::Error IPropertyStore::SetValue(const PropVariant& v, const PropertyKey& key) {
  std::string text;
  if (v.vt == VT_UI4) {
    text = std::to_string(v.ulVal);
  } else if (v.vt == (VT_VECTOR | VT_UI8)) {
    for (uint32_t i = 0; i < v.cauh.cElems; ++i) {
      if (i) text += '/';
      text += std::to_string(v.cauh.pElems[i]);
    }
  } else {
    return windowsx::HResultError("Error SetValue", DISP_E_BADVARTYPE);
  }
  pending_[key] = std::move(text);
  return {};
}

errx::Error IPropertyStore::Commit() {
  for (auto& [key, text] : pending_) {
    std::string name = KeyAttr(key);
    if (::lsetxattr(path_.c_str(), name.c_str(), text.data(), text.size(), 0) != 0) {
      return windowsx::HResultError("Error Commit", windowsx::HResultFromErrno(errno));
    }
  }
  pending_.clear();
  return {};
}

errx::Error IPropertyStore::Release() {
  if (refs_ == 0) return Bug("IPropertyStore", 0xffffffff);
  --refs_;
  return refs_ ? Bug("IPropertyStore", refs_) : errx::Error{};
}

errx::Result<PropVariant> InitPropVariantFromUInt64Vector(std::span<const uint64_t> values) {
  PropVariant v;
  v.vt = VT_VECTOR | VT_UI8;
  v.cauh.cElems = static_cast<uint32_t>(values.size());
  v.cauh.pElems = nullptr;
  if (!values.empty()) {
    v.cauh.pElems = static_cast<uint64_t*>(std::malloc(values.size() * sizeof(uint64_t)));
    if (!v.cauh.pElems) return windowsx::HResultError("Error InitPropVariantFromUInt64Vector", E_OUTOFMEMORY);
    for (size_t i = 0; i < values.size(); ++i) v.cauh.pElems[i] = values[i];
  }
  return v;
}

errx::Error PropvariantClear(PropVariant& v) {
  if (v.vt == (VT_VECTOR | VT_UI8)) {
    std::free(v.cauh.pElems);
  } else if (v.vt != VT_EMPTY && v.vt != VT_UI4 && v.vt != VT_UI8) {
    return windowsx::HResultError("Error PropVarianClear", DISP_E_BADVARTYPE);
  }
  v = PropVariant();
  return {};
}

errx::Error ShChangeNotify(uint32_t event, uint32_t flags, const std::string* item1,
                           const std::string* item2) {
  for (const std::string* s : {item1, item2}) {
    if (s && s->find('\0') != std::string::npos) return errx::Error::New("invalid argument");
  }
  std::lock_guard<std::mutex> l(hookMu);
  if (hook) hook(event, flags, item1 ? *item1 : std::string());
  return {};
}

void SetChangeNotifyHook(std::function<void(uint32_t, uint32_t, const std::string&)> h) {
  std::lock_guard<std::mutex> l(hookMu);
  hook = std::move(h);
}

errx::Result<std::optional<uint32_t>> ReadTransferStatus(const std::string& path) {
  auto a = ReadAttr(path, XattrStatus);
  if (!a) return a.error();
  if (!*a) return std::optional<uint32_t>{};
  try {
    return std::optional<uint32_t>(static_cast<uint32_t>(std::stoul(**a)));
  } catch (const std::exception&) {
    return errx::Error::New("malformed status attribute: " + **a);
  }
}

errx::Result<std::optional<std::pair<uint64_t, uint64_t>>> ReadTransferProgress(const std::string& path) {
  auto a = ReadAttr(path, XattrProgress);
  if (!a) return a.error();
  if (!*a) return std::optional<std::pair<uint64_t, uint64_t>>{};
  const std::string& s = **a;
  auto slash = s.find('/');
  if (slash == std::string::npos) return errx::Error::New("malformed progress attribute: " + s);
  try {
    return std::optional<std::pair<uint64_t, uint64_t>>(
        std::make_pair(std::stoull(s.substr(0, slash)), std::stoull(s.substr(slash + 1))));
  } catch (const std::exception&) {
    return errx::Error::New("malformed progress attribute: " + s);
  }
}

}  // namespace shell32

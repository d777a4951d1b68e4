// The registry through the Reg*W calls. registry.h names the Windows
// constants itself, so it comes before windows.h (whose macros would rewrite
// those names); below, the SDK's macros are used.
#include "x/windowsx/registry/registry.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"

#include <cstring>

#include <windows.h>

namespace windowsx {
namespace {

constexpr DWORD kMaxValueNameChars = 16384;  // incl. the terminating NUL
constexpr DWORD kMaxKeyNameChars = 256;

errx::Error RegError(LSTATUS rc) { return Win32Error(static_cast<uint32_t>(rc)); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class Win32Key : public Key {
 public:
  Win32Key(HKEY h, bool owned) : h_(h), owned_(owned) {}
  ~Win32Key() override {
    if (owned_) RegCloseKey(h_);
  }

  errx::Result<std::unique_ptr<Key>> OpenKey(std::string_view path, uint32_t access) override {
    if (HasNul(path)) return ErrInvalidParameter();
    HKEY out = nullptr;
    LSTATUS rc = RegOpenKeyExW(h_, sysx::Widen(path).c_str(), 0, access, &out);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return std::unique_ptr<Key>(std::make_unique<Win32Key>(out, true));
  }

  errx::Result<std::unique_ptr<Key>> CreateKey(std::string_view path, uint32_t access) override {
    if (HasNul(path)) return ErrInvalidParameter();
    HKEY out = nullptr;
    LSTATUS rc = RegCreateKeyExW(h_, sysx::Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                 nullptr, &out, nullptr);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return std::unique_ptr<Key>(std::make_unique<Win32Key>(out, true));
  }

  errx::Error SetValue(const RegValue& v) override {
    if (HasNul(v.name)) return ErrInvalidParameter();
    const std::wstring name = sysx::Widen(v.name);
    LSTATUS rc;
    if (v.type == static_cast<RegType>(REG_DWORD)) {
      DWORD d = v.dword;  // little-endian on every Windows machine
      rc = RegSetValueExW(h_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    } else if (v.type == static_cast<RegType>(REG_SZ) || v.type == static_cast<RegType>(REG_EXPAND_SZ)) {
      if (HasNul(v.text)) return ErrInvalidParameter();
      std::wstring data = sysx::Widen(v.text);
      rc = RegSetValueExW(h_, name.c_str(), 0, static_cast<DWORD>(v.type),
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
      return ErrInvalidParameter();
    }
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return {};
  }

  errx::Result<RegValue> GetValue(std::string_view name) override {
    if (HasNul(name)) return ErrInvalidParameter();
    const std::wstring wname = sysx::Widen(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(h_, wname.c_str(), nullptr, &type, nullptr, &size);
    std::string buf;
    // The value may grow between the two calls.
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      buf.assign(size + sizeof(wchar_t), '\0');
      DWORD got = size;
      rc = RegQueryValueExW(h_, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
      if (rc == ERROR_SUCCESS) {
        buf.resize(got);
        break;
      }
      size = got;
    }
    if (rc != ERROR_SUCCESS) return RegError(rc);
    RegValue v;
    v.name = std::string(name);
    if (type == REG_DWORD) {
      if (buf.size() < sizeof(DWORD)) return ErrBadDB();
      DWORD d;
      std::memcpy(&d, buf.data(), sizeof d);
      v.type = static_cast<RegType>(REG_DWORD);
      v.dword = d;
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      std::wstring_view w(reinterpret_cast<const wchar_t*>(buf.data()), buf.size() / sizeof(wchar_t));
      if (auto nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
      v.type = static_cast<RegType>(type);
      v.text = sysx::Narrow(w);
    } else {
      return errx::Error::New("unsupported registry value type " + std::to_string(type));
    }
    return v;
  }

  errx::Error DeleteValue(std::string_view name) override {
    if (HasNul(name)) return ErrInvalidParameter();
    LSTATUS rc = RegDeleteValueW(h_, sysx::Widen(name).c_str());
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return {};
  }

  errx::Result<std::vector<std::string>> ReadValueNames(int n) override {
    std::vector<std::string> out;
    std::wstring buf(kMaxValueNameChars, L'\0');
    for (DWORD i = 0; n <= 0 || out.size() < static_cast<size_t>(n); ++i) {
      DWORD len = kMaxValueNameChars;
      LSTATUS rc = RegEnumValueW(h_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return RegError(rc);
      out.push_back(sysx::Narrow(std::wstring_view(buf.data(), len)));
    }
    return out;
  }

  errx::Result<std::vector<std::string>> ReadSubKeyNames(int n) override {
    std::vector<std::string> out;
    std::wstring buf(kMaxKeyNameChars, L'\0');
    for (DWORD i = 0; n <= 0 || out.size() < static_cast<size_t>(n); ++i) {
      DWORD len = kMaxKeyNameChars;
      LSTATUS rc = RegEnumKeyExW(h_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return RegError(rc);
      out.push_back(sysx::Narrow(std::wstring_view(buf.data(), len)));
    }
    return out;
  }

  errx::Error DeleteKey(std::string_view path) override {
    if (HasNul(path)) return ErrInvalidParameter();
    // An empty name deletes the key this handle is open on.
    LSTATUS rc = RegDeleteKeyW(h_, sysx::Widen(path).c_str());
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return {};
  }

 private:
  HKEY h_;
  bool owned_;
};

class Win32Registry : public Registry {
 public:
  errx::Result<std::unique_ptr<Key>> Root(RootKey root) override {
    switch (root) {
      case RootKey::CurrentUser:
        return std::unique_ptr<Key>(std::make_unique<Win32Key>(HKEY_CURRENT_USER, false));
      case RootKey::LocalMachine:
        return std::unique_ptr<Key>(std::make_unique<Win32Key>(HKEY_LOCAL_MACHINE, false));
    }
    return ErrInvalidParameter();
  }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry reg;
  return reg;
}

}  // namespace windowsx

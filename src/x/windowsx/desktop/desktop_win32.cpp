#include <windows.h>

#include <string>

#include "x/sysx/wide.h"
#include "x/windowsx/desktop/desktop.h"

namespace desktop {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Vantry-Desktop";

errx::Error RegError(const char* call, LSTATUS rc) {
  return errx::Error::New(std::string(call) + ": " + sysx::ErrorText(static_cast<uint32_t>(rc)));
}

errx::Result<std::wstring> SelfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return errx::Error::New("GetModuleFileNameW: " + sysx::ErrorText(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

errx::Error SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return RegError("RegSetKeyValueW", rc);
  return {};
}

}  // namespace

errx::Error RegisterURLHandler(const std::string& scheme) {
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") !=
                            std::string::npos) {
    return errx::Error::New("invalid scheme: " + scheme);
  }
  auto self = SelfPath();
  if (!self) return self.error();
  std::wstring key = L"Software\\Classes\\" + sysx::Widen(scheme);
  std::wstring command = L"\"" + *self + L"\" \"%1\"";
  // Already ours: nothing to write.
  wchar_t current[1024];
  DWORD size = sizeof current;
  if (RegGetValueW(HKEY_CURRENT_USER, (key + L"\\shell\\open\\command").c_str(), nullptr,
                   RRF_RT_REG_SZ, nullptr, current, &size) == ERROR_SUCCESS &&
      command == current) {
    return {};
  }
  if (auto err = SetString(key, nullptr, L"URL:Vantry Desktop sign-in")) return err;
  if (auto err = SetString(key, L"URL Protocol", L"")) return err;
  return SetString(key + L"\\shell\\open\\command", nullptr, command);
}

errx::Error SetStartAtLogin(bool on) {
  if (!on) {
    LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return RegError("RegDeleteKeyValueW", rc);
    return {};
  }
  auto self = SelfPath();
  if (!self) return self.error();
  return SetString(kRunKey, kRunValue, L"\"" + *self + L"\"");
}

bool StartAtLogin() {
  DWORD size = 0;
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                      &size) == ERROR_SUCCESS;
}

}  // namespace desktop

// Our headers name some Windows constants themselves (S_OK, E_FAIL...), so
// they come before windows.h, whose macros would rewrite those names.
#include "x/windowsx/sys/sys.h"
#include "x/sysx/wide.h"

#include <cerrno>
#include <cstring>

#include <windows.h>
// windows.h first for these.
#include <objbase.h>
#include <sddl.h>

namespace windowsx {

errx::Error Win32Error(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errx::Error::WithCause(ErrFileNotFound(), sysx::ErrorText(code));
    case ERROR_ACCESS_DENIED:
      return ErrAccessDenied();
    case ERROR_INVALID_PARAMETER:
      return ErrInvalidParameter();
    case ERROR_KEY_DELETED:
      return ErrKeyDeleted();
    case ERROR_BADDB:
      return ErrBadDB();
    default:
      return errx::Error::New(sysx::ErrorText(code));
  }
}

errx::Error LastCallError(std::string_view call) { return CallError(call, Win32Error(GetLastError())); }

// The C runtime's errno values, for the few callers that have one.
errx::Error ErrnoError(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return errx::Error::WithCause(ErrFileNotFound(), std::strerror(errnum));
    case EACCES:
    case EPERM:
      return errx::Error::WithCause(ErrAccessDenied(), std::strerror(errnum));
    default:
      return errx::Error::New(std::strerror(errnum));
  }
}

errx::Error ErrnoCallError(std::string_view call, int errnum) { return CallError(call, ErrnoError(errnum)); }

errx::Result<std::string> CurrentUserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastCallError("OpenProcessToken");
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::string buf(n ? n : 1, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    auto err = LastCallError("GetTokenInformation");
    CloseHandle(token);
    return err;
  }
  CloseHandle(token);
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return LastCallError("ConvertSidToStringSid");
  std::string sid = sysx::Narrow(text);
  LocalFree(text);
  return sid;
}

errx::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastCallError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      return sysx::Narrow(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

errx::Error CoInitializeEx(uint32_t coinit) {
  HRESULT hr = ::CoInitializeEx(nullptr, coinit);
  // S_FALSE: already initialised on this thread, which still needs the
  // matching CoUninitialize.
  if (FAILED(hr)) return HResultError("Error CoInitializeEx", static_cast<uint32_t>(hr));
  return {};
}

void CoUninitialize() { ::CoUninitialize(); }

}  // namespace windowsx

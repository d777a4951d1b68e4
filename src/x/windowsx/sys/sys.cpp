#include "x/windowsx/sys/sys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace windowsx {

const errx::Error& ErrFileNotFound() {
  static const errx::Error e = errx::Error::New("The system cannot find the file specified.");
  return e;
}
const errx::Error& ErrAccessDenied() {
  static const errx::Error e = errx::Error::New("Access is denied.");
  return e;
}
const errx::Error& ErrInvalidParameter() {
  static const errx::Error e = errx::Error::New("The parameter is incorrect.");
  return e;
}
const errx::Error& ErrKeyDeleted() {
  static const errx::Error e = errx::Error::New(
      "Illegal operation attempted on a registry key that has been marked for deletion.");
  return e;
}
const errx::Error& ErrBadDB() {
  static const errx::Error e = errx::Error::New("The configuration registry database is corrupt.");
  return e;
}

errx::Error CallError(std::string_view call, const errx::Error& cause) {
  return errx::Error::Wrap(cause, call);
}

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

errx::Error ErrnoCallError(std::string_view call, int errnum) {
  return CallError(call, ErrnoError(errnum));
}

std::string HexHR(uint32_t hr) {
  if (hr == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", hr);
  return buf;
}

errx::Error HResultError(std::string_view prefix, uint32_t hr) {
  std::string s(prefix);
  s += " result ";
  s += HexHR(hr);
  return errx::Error::New(std::move(s));
}

uint32_t HResultFromErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case EINVAL:
      return E_INVALIDARG;
    case ENOTSUP:
      return 0x80070032;  // ERROR_NOT_SUPPORTED
    case ENOSPC:
      return 0x80070070;  // ERROR_DISK_FULL
    default:
      return E_FAIL;
  }
}

errx::Result<std::string> CurrentUserSID() {
  return "S-1-22-1-" + std::to_string(static_cast<unsigned long>(::getuid()));
}

errx::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoCallError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

errx::Error CoInitializeEx(uint32_t) { return {}; }
void CoUninitialize() {}

}  // namespace windowsx

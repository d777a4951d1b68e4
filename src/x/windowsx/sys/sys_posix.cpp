#include "x/windowsx/sys/sys.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace windowsx {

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

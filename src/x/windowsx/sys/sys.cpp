#include <cstdio>

#include "x/windowsx/sys/sys.h"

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

}  // namespace windowsx

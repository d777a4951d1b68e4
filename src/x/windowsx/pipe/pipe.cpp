#include "x/windowsx/pipe/pipe.h"

#include "x/windowsx/sys/sys.h"

namespace windowsx {

const errx::Error& ErrEOF() {
  static const errx::Error e = errx::Error::New("EOF");
  return e;
}
const errx::Error& ErrTimeout() {
  static const errx::Error e = errx::Error::New("i/o timeout");
  return e;
}
const errx::Error& ErrPipeClosed() {
  static const errx::Error e = errx::Error::New("use of closed pipe");
  return e;
}

errx::Result<std::string> getSDDLString() {
  auto sid = CurrentUserSID();
  if (!sid) return sid.error();
  return "D:P(A;;GA;;;" + *sid + ")";
}

errx::Result<std::shared_ptr<PipeListener>> Serve() {
  auto path = getPipePath();
  if (!path) return path.error();
  return ServePath(*path);
}

errx::Result<std::shared_ptr<PipeConn>> Connect() {
  auto path = getPipePath();
  if (!path) return path.error();
  return ConnectPath(*path, PipeConnectTimeout);
}

}  // namespace windowsx

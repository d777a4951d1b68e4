#include "x/syncx/chan.h"

namespace syncx {

const errx::Error& ErrClosed() {
  static const errx::Error e = errx::Error::New("send on closed channel");
  return e;
}

void Event::Wait() const {
  if (IsSet()) return;
  Select(OnEvent(*this));
}

}  // namespace syncx

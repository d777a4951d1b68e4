// One reference service per test binary, started on first use, with the
// client trusting its CA. The client reads the extra CA bundle once per
// process, so every test in the binary shares this one service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "testserver/testserver.h"

namespace testserver {

inline Server* Shared() {
  static Server* srv = [] {
    auto s = Server::Start();
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      std::abort();
    }
    setenv("VANTRY_CA_BUNDLE", (*s)->CaCertPath().c_str(), 1);
    return s->release();
  }();
  return srv;
}

}  // namespace testserver

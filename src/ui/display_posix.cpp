#include <cstdlib>
#include <string>

#include <xcb/xcb.h>

#include "ui/windowed.h"

namespace ui {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string DisplayProblem() {
  // A platform chosen by hand is the user's call.
  if (!env("QT_QPA_PLATFORM").empty()) return "";
  std::string x = env("DISPLAY");
  if (!x.empty()) {
    // Qt ends the process when it cannot open its display: try it first.
    xcb_connection_t* c = xcb_connect(x.c_str(), nullptr);
    bool ok = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    if (ok) return "";
    if (env("WAYLAND_DISPLAY").empty()) return "the X display " + x + " cannot be reached";
  }
  if (!env("WAYLAND_DISPLAY").empty()) return "";
  return "no display: DISPLAY and WAYLAND_DISPLAY are not set";
}

}  // namespace ui

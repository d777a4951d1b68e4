// The windowed interface and how Start chooses it.
#pragma once

#include <memory>

#include "srv/notify/notify.h"
#include "srv/srv.h"
#include "ui/ui.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"

namespace ui {

// Whether a window can be shown here: always on Windows; elsewhere a display
// server must be named (DISPLAY, WAYLAND_DISPLAY) or a Qt platform chosen
// (QT_QPA_PLATFORM).
bool HasDisplay();

// Runs the tray and the windows on the calling thread until ctx is done.
void RunWindowed(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
                 notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger);

}  // namespace ui

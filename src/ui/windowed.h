// The windowed interface and how Start chooses it.
#pragma once

#include <memory>
#include <string>

#include "srv/notify/notify.h"
#include "srv/srv.h"
#include "ui/ui.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"

namespace ui {

// Why no window can be shown here, or empty when one can: always on Windows;
// elsewhere a Qt platform must be chosen (QT_QPA_PLATFORM), an X display
// answer (DISPLAY) or a Wayland display be named (WAYLAND_DISPLAY).
std::string DisplayProblem();

// Runs the tray and the windows on the calling thread until ctx is done.
void RunWindowed(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
                 notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger);

}  // namespace ui

// The user interface. Start runs on the main thread and returns only when
// the interface has quit, which happens once ctx is cancelled (the entry
// point cancels it after the service has stopped).
#pragma once

#include <memory>

#include "srv/notify/notify.h"
#include "srv/srv.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"
#include "x/syncx/chan.h"

namespace ui {

// The interface sends true here when the user chooses to quit; the entry
// point then stops the service and cancels ctx.
using CleanExit = std::shared_ptr<syncx::Chan<bool>>;

void Start(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
           notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger);

// The interface without a window, for machines without a display: every
// event goes to the log. Returns when ctx is cancelled.
void RunHeadless(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
                 notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger);

}  // namespace ui

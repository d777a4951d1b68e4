#include "ui/ui.h"

namespace ui {

// No window toolkit in this build yet: every machine runs headless.
void Start(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
           notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger) {
  RunHeadless(ctx, std::move(handle), std::move(notify), std::move(cleanExit), logger);
}

}  // namespace ui

#include "ui/ui.h"

#ifdef VANTRY_UI_QT
#include "ui/windowed.h"
#endif

namespace ui {

void Start(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
           notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger) {
#ifdef VANTRY_UI_QT
  std::string problem = DisplayProblem();
  if (problem.empty()) {
    RunWindowed(ctx, std::move(handle), std::move(notify), std::move(cleanExit), logger);
    return;
  }
  logger.Info("Running without a window", {logx::Str("reason", problem)});
#else
  logger.Info("Running without a window", {logx::Str("reason", "built without the window toolkit")});
#endif
  RunHeadless(ctx, std::move(handle), std::move(notify), std::move(cleanExit), logger);
}

}  // namespace ui

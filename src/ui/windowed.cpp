#include "ui/windowed.h"

#include <QApplication>
#include <QIcon>

#include "ui/images/images.h"
#include "ui/interface.h"
#include "x/syncx/select.h"

namespace ui {

void RunWindowed(const contextx::Context& ctx, std::shared_ptr<srv::Handle> handle,
                 notify::QueuePtr notify, CleanExit cleanExit, const logx::Logger& logger) {
  static char arg0[] = "vantry-desktop";
  static char* argv[] = {arg0, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Vantry-Desktop"));
  app.setDesktopFileName(QStringLiteral("vantry-desktop"));
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(QIcon(images::Path(images::kIcon)));

  Deps deps;
  deps.srv = std::move(handle);
  deps.cleanExit = cleanExit;
  deps.logger = logger;
  Interface ui(std::move(deps));
  logger.Info("Interface started", {logx::Str("platform", app.platformName().toStdString()),
                                    logx::Bool("tray", ui.tray() != nullptr)});
  // exit, not quit: quit first closes the windows, and closing ours only hides it.
  ui.StartEventTask(ctx, std::move(notify), [] { QCoreApplication::exit(0); });
  app.exec();

  // The desktop may end the event loop itself (the session closes): the
  // service still stops first, and the interface goes only after it.
  if (!ctx.IsDone()) {
    logger.Info("The desktop ended the interface; stopping the service");
    if (cleanExit) cleanExit->TrySend(true);
    syncx::Select(syncx::OnEvent(ctx.Done()));
  }
  ui.Stop();
}

}  // namespace ui

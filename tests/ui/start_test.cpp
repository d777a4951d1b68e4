// Start as the entry point calls it: it makes its own application, so these
// tests run without one.
#include <thread>

#include <QCoreApplication>
#include <QTest>

#include "fixture.h"
#include "ui/ui.h"
#include "ui/windowed.h"

using namespace uitest;

namespace {

struct Env {
  const char* name;
  QByteArray saved;
  bool had;
};

// Unsets the display variables for the test's life.
class NoDisplay {
 public:
  NoDisplay() {
    for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      env_.push_back({n, qgetenv(n), qEnvironmentVariableIsSet(n)});
      qunsetenv(n);
    }
  }
  ~NoDisplay() {
    for (auto& e : env_) {
      if (e.had) qputenv(e.name, e.saved);
    }
  }

 private:
  std::vector<Env> env_;
};

bool waitForLine(const logx::MemorySink& sink, const char* msg) {
  for (int i = 0; i < 2000; i++) {
    if (sink.HasMessage(msg)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

class StartTest : public QObject {
  Q_OBJECT

  std::shared_ptr<logx::MemorySink> sink_;
  logx::Logger logger_;
  std::shared_ptr<RecordingHandle> srv_;
  notify::QueuePtr queue_;
  ui::CleanExit cleanExit_;

 private slots:
  void init() {
    sink_ = std::make_shared<logx::MemorySink>();
    logx::Config cfg;
    cfg.sinks = {sink_};
    logger_ = logx::Logger(cfg);
    srv_ = std::make_shared<RecordingHandle>();
    queue_ = std::make_shared<notify::Queue>();
    cleanExit_ = std::make_shared<syncx::Chan<bool>>(1);
  }

  void withoutDisplayRunsHeadless_data() {
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QString>("reason");
    QTest::newRow("none named") << QByteArray() << "no display";
    QTest::newRow("unreachable X display") << QByteArray(":4711") << "cannot be reached";
  }
  void withoutDisplayRunsHeadless() {
    QFETCH(QByteArray, display);
    QFETCH(QString, reason);
    NoDisplay nd;
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    QVERIFY(!ui::DisplayProblem().empty());
    auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
    std::thread stopper([&, cancel = cancel] {
      queue_->Send({"", notify::NoUser{}});
      waitForLine(*sink_, "No account signed in");
      cancel();
    });
    ui::Start(ctx, srv_, queue_, cleanExit_, logger_);
    stopper.join();
    int lines = 0;
    for (const auto& l : sink_->Lines()) {
      if (l.find("Running without a window") != std::string::npos) {
        lines++;
        QVERIFY2(l.find(reason.toStdString()) != std::string::npos, l.c_str());
      }
    }
    QCOMPARE(lines, 1);
    QVERIFY(!sink_->HasMessage("Interface started"));
  }

  // The windowed interface ends when its context is cancelled, as the entry
  // point does once the service has stopped.
  void windowedEndsOnCancellation() {
    QCOMPARE(ui::DisplayProblem(), std::string());
    auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
    std::thread stopper([&, cancel = cancel] {
      waitForLine(*sink_, "Interface started");
      queue_->Send({"sub-a", notify::UserStatus{true, false, "ann@example.com", "example.com", {}}});
      queue_->Send({"", notify::ShowMainWindow{}});
      // Both handed over: the queue is empty and nothing is in flight.
      for (int i = 0; i < 2000 && queue_->Len() > 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cancel();
    });
    ui::Start(ctx, srv_, queue_, cleanExit_, logger_);
    stopper.join();
    QVERIFY(sink_->HasMessage("Interface started"));
    QCOMPARE(queue_->Len(), size_t(0));
    std::optional<bool> v;
    QVERIFY(!cleanExit_->TryRecv(v));
    QVERIFY(QCoreApplication::instance() == nullptr);
  }

  // When the desktop ends the event loop first (the session closes), the
  // interface asks for a clean exit and stays until the service has stopped.
  void desktopEndingTheLoopStopsTheServiceFirst_data() {
    QTest::addColumn<bool>("quit");
    QTest::addColumn<QString>("logged");
    QTest::newRow("quit request") << true << "The desktop asked the interface to quit";
    QTest::newRow("event loop ended") << false
                                      << "The desktop ended the interface; stopping the service";
  }
  void desktopEndingTheLoopStopsTheServiceFirst() {
    QFETCH(bool, quit);
    QFETCH(QString, logged);
    auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
    std::atomic<bool> cancelled{false};
    std::thread desktop([&, cancel = cancel] {
      waitForLine(*sink_, "Interface started");
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [quit] { quit ? QCoreApplication::quit() : QCoreApplication::exit(0); },
          Qt::QueuedConnection);
      auto v = cleanExit_->Recv();
      QVERIFY(v && *v);
      cancelled = true;
      cancel();
    });
    ui::Start(ctx, srv_, queue_, cleanExit_, logger_);
    QVERIFY(cancelled);
    desktop.join();
    QVERIFY(sink_->HasMessage(logged.toStdString()));
  }
};

QTEST_APPLESS_MAIN(StartTest)
#include "start_test.moc"

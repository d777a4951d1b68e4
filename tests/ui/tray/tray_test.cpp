// The tray for real: an X server (Xvfb), a private session bus, and our own
// StatusNotifierWatcher standing in for a desktop panel. Qt decides once per
// process whether a bus tray exists, so each case runs in a process of its
// own (see CMakeLists.txt).
#include <iostream>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDBusPendingCall>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include "../fixture.h"

using namespace uitest;

namespace {

// One entry of the exported menu (com.canonical.dbusmenu layout).
struct MenuItem {
  int id = 0;
  QVariantMap props;
  QList<MenuItem> children;
};

MenuItem parseItem(const QDBusArgument& a) {
  MenuItem it;
  a.beginStructure();
  a >> it.id >> it.props;
  a.beginArray();
  while (!a.atEnd()) {
    QDBusVariant v;
    a >> v;
    it.children << parseItem(v.variant().value<QDBusArgument>());
  }
  a.endArray();
  a.endStructure();
  return it;
}

// The panel's side of the bus: a connection of its own, and calls that keep
// this thread's events running, since the icon it talks to is served by this
// very thread.
QDBusConnection panelBus() {
  static QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "panel");
  return bus;
}

QDBusMessage call(const QString& service, const QString& path, const QString& iface,
                  const QString& method, const QVariantList& args = {}) {
  QDBusMessage msg = QDBusMessage::createMethodCall(service, path, iface, method);
  msg.setArguments(args);
  QDBusPendingCall pending = panelBus().asyncCall(msg, kWait);
  QDeadlineTimer deadline(kWait);
  while (!pending.isFinished() && !deadline.hasExpired()) QTest::qWait(10);
  return pending.reply();
}

QVariant busProperty(const QString& service, const QString& path, const QString& iface,
                  const QString& name) {
  QDBusMessage r = call(service, path, "org.freedesktop.DBus.Properties", "Get", {iface, name});
  if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
  return r.arguments().first().value<QDBusVariant>().variant();
}

class Panel {
 public:
  ~Panel() {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.kill();
      proc_.waitForFinished(kWait);
    }
  }
  bool start() {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral(SNI_WATCHER), {});
    if (!proc_.waitForStarted(kWait)) return false;
    while (!proc_.canReadLine()) {
      if (!proc_.waitForReadyRead(kWait)) return false;
    }
    return proc_.readLine().trimmed() == "ready";
  }
  QStringList items() const {
    return busProperty("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                    "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
        .toStringList();
  }

 private:
  QProcess proc_;
};

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

  std::shared_ptr<RecordingHandle> srv_ = std::make_shared<RecordingHandle>();
  ui::CleanExit cleanExit_ = std::make_shared<syncx::Chan<bool>>(1);

  // The interface as the program builds it: Qt decides whether there is a tray.
  std::unique_ptr<ui::Interface> make() {
    ui::Deps d;
    d.srv = srv_;
    d.authenticate = [](const std::string&) { return errx::Error{}; };
    d.lang = std::make_shared<translation::Handler>(
        translation::InitTranslationFrom(std::vector<std::string>{"en-US"}, std::cout));
    d.cleanExit = cleanExit_;
    return std::make_unique<ui::Interface>(std::move(d));
  }

  // The menu the registered item exports, as the panel reads it.
  static QString menuPath(const QString& service) {
    return busProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")
        .value<QDBusObjectPath>()
        .path();
  }
  static QList<MenuItem> menuOf(const QString& service) {
    QString path = menuPath(service);
    if (path.isEmpty()) return {};
    QDBusMessage reply = call(service, path, "com.canonical.dbusmenu", "GetLayout",
                              {0, -1, QStringList{}});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return {};
    return parseItem(reply.arguments().at(1).value<QDBusArgument>()).children;
  }
  static QStringList labels(const QList<MenuItem>& items) {
    QStringList out;
    for (const auto& m : items) {
      if (m.props.value("type").toString() == "separator") {
        out << "--";
      } else if (m.props.value("visible", true).toBool()) {
        out << m.props.value("label").toString();
      }
    }
    return out;
  }
  static void click(const QString& service, const QList<MenuItem>& items, const QString& label) {
    for (const auto& m : items) {
      if (m.props.value("label").toString() != label) continue;
      QDBusMessage r = call(service, menuPath(service), "com.canonical.dbusmenu", "Event",
                            {m.id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
      QVERIFY2(r.type() == QDBusMessage::ReplyMessage, qPrintable(r.errorMessage()));
      return;
    }
    QFAIL(qPrintable("no menu item " + label));
  }

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no session bus");
  }

  // A panel serves the bus: the icon registers and its menu works through it.
  void trayRegisters() {
    Panel panel;
    QVERIFY(panel.start());
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    auto ui = make();
    QVERIFY(ui->tray());
    QVERIFY(!ui->mainWindow()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(panel.items().size(), 1, kWait);
    QString service = panel.items().first().section(u'/', 0, 0);

    QList<MenuItem> menu;
    QTRY_COMPARE_WITH_TIMEOUT(labels(menu = menuOf(service)),
                              (QStringList{"Open", "Pause", "--", "Quit"}), kWait);

    click(service, menu, "Pause");
    QTRY_COMPARE_WITH_TIMEOUT(srv_->Text(), QString("SubmitStartPauseRequest false"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(labels(menu = menuOf(service)),
                              (QStringList{"Open", "Start", "--", "Quit"}), kWait);

    click(service, menu, "Open");
    QTRY_VERIFY_WITH_TIMEOUT(ui->mainWindow()->isVisible(), kWait);
    ui->mainWindow()->close();
    QVERIFY(!ui->mainWindow()->isVisible());

    // A plain click on the icon opens the window too.
    call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {10, 10});
    QTRY_VERIFY_WITH_TIMEOUT(ui->mainWindow()->isVisible(), kWait);

    click(service, menu, "Quit");
    QTRY_COMPARE_WITH_TIMEOUT(cleanExit_->Len(), size_t(1), kWait);
  }

  // No panel: no tray, and the window itself offers pause and quit.
  void noTray() {
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    auto ui = make();
    QVERIFY(!ui->tray());
    QVERIFY(ui->mainWindow()->isVisible());
    QVERIFY(child(ui->mainWindow(), "quitBtn")->isVisible());
    QVERIFY(child(ui->mainWindow(), "pauseBtn")->isVisible());
    ui->mainWindow()->close();
    QTRY_VERIFY_WITH_TIMEOUT(windowNamed("quitOrKeepSyncingWindow"), kWait);
    QVERIFY(ui->mainWindow()->isVisible());
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"

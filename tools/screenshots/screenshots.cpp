// Renders every window of the interface with fixture accounts, in English,
// French and German, without a display or a network.
// Usage: vantry-screenshots [--check] <folder>
// --check writes nothing: it fails, naming each picture, when one in the
// folder is not what this build renders.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <set>

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QPainter>

#include "ui/interface.h"

namespace {

// A service that does nothing: the windows only read one switch from it.
class FixtureService : public srv::Handle {
 public:
  explicit FixtureService(bool myFolders = true) : myFolders_(myFolders) {}
  errx::Error DeleteUser(const std::string&) override { return {}; }
  void SubmitStartPauseRequest(bool) override {}
  errx::Error ForceHomeFileLocalStorage(bool) override { return {}; }
  bool GetForceHomeFileLocalStorage() override { return myFolders_; }

 private:
  bool myFolders_;
};

struct Account {
  const char* sub;
  const char* email;
  const char* domain;
  notify::SyncStatus status;
};

// The six statuses an account can show, three accounts at a time.
const Account kBusy[] = {
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c11", "camille.martin@example.eu", "vantry.torvanel.eu",
     {notify::SyncStatusRemainingItems, 0, 0}},
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c12", "jonas.weber@atelier-weber.example",
     "files.atelier-weber.example", {notify::SyncStatusRemainingItems, 12, 12}},
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c13", "lea.dubois@example.eu", "vantry.torvanel.eu",
     {notify::SyncStatusBuildingCache, 340, 1200}},
};
const Account kStarting[] = {
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c21", "camille.martin@example.eu", "vantry.torvanel.eu",
     {notify::SyncStatusCheckingChanges, 1500, 4000}},
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c22", "jonas.weber@atelier-weber.example",
     "files.atelier-weber.example", {notify::SyncStatusMigratingDB, 0, 0}},
    {"6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c23", "lea.dubois@example.eu", "vantry.torvanel.eu",
     {notify::SyncStatusUnknown, 0, 0}},
};

void settle() {
  for (int i = 0; i < 5; i++) QApplication::processEvents();
}

QWidget* window(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return w;
  }
  return nullptr;
}

// Waits (events running) until cond holds; false after 10 s.
template <class F>
bool waitFor(F cond) {
  QDeadlineTimer deadline(10000);
  while (!cond()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Writes each window's picture, or (check) compares it with the one already
// in the folder. The comparison goes through the same PNG encoding as the
// written file, so a picture that would be written unchanged matches exactly.
class Shooter {
 public:
  Shooter(std::filesystem::path root, bool check) : root_(std::move(root)), check_(check) {}
  void setLanguage(const std::string& dir) { dir_ = dir; }
  bool shoot(QWidget* w, const char* name) {
    if (!w) return fail(std::string("no window for ") + name);
    settle();
    return take(w->grab().toImage(), std::filesystem::path(dir_) / (std::string(name) + ".png"));
  }
  bool take(const QImage& img, const std::filesystem::path& rel) {
    auto path = root_ / rel;
    taken_.insert(rel.generic_string());
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, "PNG")) return fail("cannot encode " + path.string());
    if (check_) return compare(QImage::fromData(png, "PNG"), path);
    std::filesystem::create_directories(path.parent_path());
    QFile f(QString::fromStdString(path.string()));
    if (!f.open(QIODevice::WriteOnly) || f.write(png) != png.size()) {
      return fail("cannot write " + path.string());
    }
    std::cout << path.string() << "\n";
    return true;
  }
  // Check: a picture in the folder that nothing renders any more is stale too.
  void findUnrendered() {
    if (!check_) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.path().extension() != ".png") continue;
      auto rel = std::filesystem::relative(e.path(), root_).generic_string();
      if (!taken_.count(rel)) fail(e.path().string() + ": no window renders it any more; remove it");
    }
  }
  bool ok() const { return ok_; }

 private:
  bool fail(const std::string& why) {
    std::cerr << why << "\n";
    ok_ = false;
    return false;
  }
  bool compare(const QImage& rendered, const std::filesystem::path& path) {
    QImage committed(QString::fromStdString(path.string()));
    const char* fix = "; run scripts/screenshots and commit the pictures";
    if (committed.isNull()) return fail(path.string() + ": missing or unreadable" + fix);
    QImage a = rendered.convertToFormat(QImage::Format_ARGB32);
    QImage b = committed.convertToFormat(QImage::Format_ARGB32);
    if (a.size() != b.size()) {
      return fail(path.string() + " differs from what this build renders: " +
                  std::to_string(b.width()) + "x" + std::to_string(b.height()) + " pixels, renders " +
                  std::to_string(a.width()) + "x" + std::to_string(a.height()) + fix);
    }
    long differ = 0;
    for (int y = 0; y < a.height(); y++) {
      const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
      const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
      for (int x = 0; x < a.width(); x++) differ += ra[x] != rb[x];
    }
    if (differ) {
      return fail(path.string() + " differs from what this build renders: " +
                  std::to_string(differ) + " of " + std::to_string(long(a.width()) * a.height()) +
                  " pixels" + fix);
    }
    std::cout << path.string() << ": same\n";
    return true;
  }

  std::filesystem::path root_;
  bool check_;
  std::string dir_;
  std::set<std::string> taken_;
  bool ok_ = true;
};

std::unique_ptr<ui::Interface> newInterface(const std::string& tag, bool tray, bool signInFails,
                                            bool myFolders = true) {
  ui::Deps d;
  d.srv = std::make_shared<FixtureService>(myFolders);
  d.authenticate = [signInFails](const std::string&) {
    return signInFails ? errx::Error::New("Not found") : errx::Error{};
  };
  d.lang = std::make_shared<translation::Handler>(
      translation::InitTranslationFrom(std::vector<std::string>{tag}, std::cout));
  d.defaultDomain = "vantry.torvanel.eu";
  d.trayAvailable = [tray] { return tray; };
  return std::make_unique<ui::Interface>(std::move(d));
}

void addAccounts(ui::Interface& ui, const Account (&accounts)[3]) {
  for (const auto& a : accounts) {
    ui.Dispatch({a.sub, notify::UserStatus{true, false, a.email, a.domain, std::nullopt}});
    ui.Dispatch({a.sub, a.status});
  }
}

void closeAll() {
  for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  settle();
}

void shootLanguage(const std::string& tag, Shooter& s) {
  {
    auto ui = newInterface(tag, true, false);
    ui->showMainWindow();
    s.shoot(ui->mainWindow(), "main-window-empty");
    addAccounts(*ui, kBusy);
    s.shoot(ui->mainWindow(), "main-window");
    ui->askDeleteSelectedUser();
    s.shoot(window("confirmPopup"), "confirm-delete");
    ui->newPopupWindowError(ui->tr().AnErrorOccuredWhileDeletingTheUser(),
                            "Error CredDeleteW result 0x80070005");
    s.shoot(window("errorPopup"), "error-popup");
    ui->Dispatch({kBusy[1].sub, notify::PleaseReAuthenticate{kBusy[1].domain}});
    s.shoot(ui->pleaseReauthenticateWindow(), "sign-in-again");
    ui->Dispatch({kBusy[1].sub, notify::UserReauthenticated{}});
    s.shoot(window("infoPopup"), "info-popup");
    closeAll();
  }
  {
    auto ui = newInterface(tag, true, false);
    addAccounts(*ui, kStarting);
    ui->showMainWindow();
    s.shoot(ui->mainWindow(), "main-window-starting");
    ui->addNewUser();
    s.shoot(window("addUserWindow"), "add-account");
    ui->addUserError();
    s.shoot(window("addUserErrorWindow"), "add-account-error");
    ui->addEnterpriseUser();
    s.shoot(window("addEnterpriseUserWindow"), "add-business");
    closeAll();
  }
  {
    // A dedicated instance that cannot be reached, on a desktop without a tray.
    auto ui = newInterface(tag, false, true);
    addAccounts(*ui, kBusy);
    s.shoot(ui->mainWindow(), "main-window-no-tray");
    ui->addEnterpriseUser();
    QWidget* w = window("addEnterpriseUserWindow");
    if (w) {
      w->findChild<QLineEdit*>("domainEntry")->setText("files.unreachable.example");
      w->findChild<toolbox::Button*>("addBtn")->Tapped();
      waitFor([w] { return w->findChild<QWidget*>("errorText")->isVisible(); });
    }
    s.shoot(w, "add-business-error");
    closeAll();
  }
}

// The demo's window once its first sync is done, on a bare X server (no
// window manager, no tray): the main window with the sign-in's information
// on top, both centred on the 1024x768 screen.
void shootDemo(Shooter& s) {
  // A first start keeps "My Folders" on demand.
  auto ui = newInterface("en-GB", false, false, false);
  const char* sub = "6c1f0a52-6f0e-4a36-9a34-3f6a2a8d0c31";
  ui->Dispatch({sub, notify::UserStatus{true, true, "demo@example.com", "localhost:60707",
                                        std::nullopt}});
  ui->Dispatch({sub, notify::SyncStatus{notify::SyncStatusRemainingItems, 0, 0}});
  ui->showMainWindow();
  QWidget* info = window("infoPopup");
  QWidget* main = ui->mainWindow();
  if (!info || !main) {
    s.shoot(nullptr, "demo-window");
    closeAll();
    return;
  }
  settle();
  QImage screen(1024, 768, QImage::Format_RGB32);
  screen.fill(Qt::black);
  {
    QPainter p(&screen);
    for (QWidget* w : {main, info}) {
      QImage img = w->grab().toImage();
      p.drawImage((screen.width() - img.width()) / 2, (screen.height() - img.height()) / 2, img);
    }
  }
  s.take(screen, "demo-window.png");
  closeAll();
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 + (check ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s [--check] <folder>\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  Shooter s(argv[argc - 1], check);
  for (const auto& [dir, tag] : {std::pair{"en", "en-GB"}, {"fr", "fr-FR"}, {"de", "de-DE"}}) {
    s.setLanguage(dir);
    shootLanguage(tag, s);
  }
  s.setLanguage("");
  shootDemo(s);
  s.findUnrendered();
  return s.ok() ? 0 : 1;
}

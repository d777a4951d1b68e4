// Renders every window of the interface with fixture accounts, in English,
// French and German, without a display or a network.
// Usage: vantry-screenshots <output folder>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>

#include "ui/interface.h"

namespace {

// A service that does nothing: the windows only read one switch from it.
class FixtureService : public srv::Handle {
 public:
  errx::Error DeleteUser(const std::string&) override { return {}; }
  void SubmitStartPauseRequest(bool) override {}
  errx::Error ForceHomeFileLocalStorage(bool) override { return {}; }
  bool GetForceHomeFileLocalStorage() override { return true; }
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

class Shooter {
 public:
  explicit Shooter(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  bool shoot(QWidget* w, const char* name) {
    if (!w) {
      std::cerr << "no window for " << name << "\n";
      ok_ = false;
      return false;
    }
    settle();
    auto path = dir_ / (std::string(name) + ".png");
    if (!w->grab().save(QString::fromStdString(path.string()), "PNG")) {
      std::cerr << "cannot write " << path << "\n";
      ok_ = false;
      return false;
    }
    std::cout << path.string() << "\n";
    return true;
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = true;
};

std::unique_ptr<ui::Interface> newInterface(const std::string& tag, bool tray, bool signInFails) {
  ui::Deps d;
  d.srv = std::make_shared<FixtureService>();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  std::filesystem::path out(argv[1]);
  bool ok = true;
  for (const auto& [dir, tag] : {std::pair{"en", "en-GB"}, {"fr", "fr-FR"}, {"de", "de-DE"}}) {
    Shooter s(out / dir);
    shootLanguage(tag, s);
    ok = ok && s.ok();
  }
  return ok ? 0 : 1;
}

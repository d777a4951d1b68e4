#include "ui/interface.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "config/version.h"
#include "srv/auth/auth.h"
#include "ui/images/images.h"
#include "ui/window.h"
#include "x/syncx/select.h"

namespace ui {

const std::string& DefaultDomain() {
  static const std::string d = config::DefaultDomain;
  return d;
}

QString getStatusText(const translation::Translation& t, const notify::SyncStatus& s) {
  using translation::Sprintf;
  // Held deletions come first: nothing else moves them.
  if (const int64_t held = s.HeldLocal + s.HeldRemote; held > 0) {
    return Sprintf(t.DeletionsWait(), {QString::number(held)});
  }
  if ((s.Current == s.Total && s.Current != 0 && s.Flag != notify::SyncStatusRemainingItems) ||
      (s.Current == 0 && s.Flag == notify::SyncStatusRemainingItems)) {
    return t.Synchronised();
  }
  switch (s.Flag) {
    case notify::SyncStatusBuildingCache:
      return Sprintf(t.BuildingCache(), {QString::number(s.Current), QString::number(s.Total)});
    case notify::SyncStatusMigratingDB:
      return t.UpdatingTheDatabase();
    case notify::SyncStatusCheckingChanges:
      return Sprintf(t.CheckingChanges(), {QString::number(s.Current), QString::number(s.Total)});
    case notify::SyncStatusRemainingItems:
      return Sprintf(t.Syncing(), {QString::number(s.Current)});
    default:
      return t.Unknown();
  }
}

QString LogoFor(const std::string& country) {
  for (const char* c : {"fr", "be", "lu", "de"}) {
    if (country == c) return QStringLiteral("logo-dark-%1.png").arg(QLatin1String(c));
  }
  return QStringLiteral("logo-dark-eu.png");
}

// Tasks started by the interface, and the door through which their results
// come back. Shared with the tasks, so that a task ending after the
// interface is gone touches nothing of it.
class Interface::Tasks {
 public:
  syncx::WaitGroup wg;
  contextx::CancelFunc cancelEvents;

  explicit Tasks(QObject* target) : target_(target) {}

  // Runs fn on the interface's thread, unless the interface has stopped.
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (target_) QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }
  void Detach() {
    std::lock_guard<std::mutex> l(mu_);
    target_ = nullptr;
  }

 private:
  std::mutex mu_;
  QObject* target_;
};

template <class R>
void Interface::go(std::function<R()> work, std::function<void(R)> done) {
  auto tasks = tasks_;
  syncx::Go(tasks->wg, [tasks, work = std::move(work), done = std::move(done)] {
    R r = work();
    if (done) tasks->Post([done, r = std::move(r)] { done(r); });
  });
}
template void Interface::go<bool>(std::function<bool()>, std::function<void(bool)>);
template void Interface::go<errx::Error>(std::function<errx::Error()>,
                                         std::function<void(errx::Error)>);

Interface::Interface(Deps deps) : deps_(std::move(deps)), tasks_(std::make_shared<Tasks>(this)) {
  if (!deps_.authenticate) deps_.authenticate = [](const std::string& d) { return auth::Authenticate(d); };
  if (!deps_.lang) deps_.lang = std::make_shared<translation::Handler>(translation::InitTranslation());
  if (deps_.defaultDomain.empty()) deps_.defaultDomain = DefaultDomain();
  if (!deps_.trayAvailable) deps_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  newMainWindow();
  newPleaseReauthenticateWindow();
  // The toolkit's own quit requests (the session ends, a platform shortcut)
  // go the way of the tray's Quit: the service stops first.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  // Qt decides once per process whether the desktop has a tray.
  if (deps_.trayAvailable()) buildTray();
  // Without a tray the window is the only way in: show it now.
  if (!tray_) showMainWindow();
}

Interface::~Interface() {
  Stop();
  delete tray_;
  delete reauth_.popup;
  delete mainWindow_;
  for (const QPointer<QWidget>& w : windows_) delete w.data();
}

// --- events ---

void Interface::StartEventTask(const contextx::Context& ctx, notify::QueuePtr queue,
                               std::function<void()> onEnd) {
  auto [evCtx, cancel] = contextx::WithCancel(ctx);
  tasks_->cancelEvents = cancel;
  auto tasks = tasks_;
  syncx::Go(tasks->wg, [this, tasks, evCtx = evCtx, queue, onEnd] {
    // One event in flight at a time: the queue stays the only buffer, so
    // its bound (and the dropping of progress when full) holds.
    auto handled = std::make_shared<syncx::Chan<bool>>(1);
    for (;;) {
      std::optional<notify::Item> it;
      int i = syncx::Select(syncx::OnEvent(evCtx.Done()), syncx::Recv(queue->Chan(), it));
      if (i == 0 || !it) break;
      tasks->Post([this, item = std::move(*it), handled] {
        Dispatch(item);
        handled->TrySend(true);
      });
      std::optional<bool> done;
      if (syncx::Select(syncx::OnEvent(evCtx.Done()), syncx::Recv(*handled, done)) == 0) break;
    }
    if (onEnd) tasks->Post(onEnd);
  });
}

void Interface::Stop() {
  if (tasks_->cancelEvents) tasks_->cancelEvents();
  if (!tasks_->wg.WaitFor(std::chrono::seconds(5))) {
    deps_.logger.Warn("Interface tasks still running at exit", {logx::Int("tasks", tasks_->wg.Count())});
  }
  tasks_->Detach();
}

void Interface::Dispatch(const notify::Item& it) {
  struct Visitor {
    Interface* ui;
    const std::string& sub;
    void operator()(const notify::UserStatus& u) const { ui->onUserStatus(sub, u); }
    void operator()(const notify::NoUser&) const { ui->showMainWindow(); }
    void operator()(const notify::ShowMainWindow&) const { ui->showMainWindow(); }
    void operator()(const notify::SyncStatus& s) const {
      auto f = ui->users_.find(sub);
      if (f == ui->users_.end()) return;
      f->second.syncStatus = s;
      ui->updateUserList();
    }
    void operator()(const notify::PleaseReAuthenticate&) const { ui->showPleaseReauthenticate(sub); }
    void operator()(const notify::UserReauthenticated&) const { ui->closePleaseReauthenticate(sub); }
    void operator()(const notify::SyncError& e) const {
      ui->newPopupWindowError(ui->tr().AnErrorOccured(), QString::fromStdString(e.Text));
    }
  };
  std::visit(Visitor{this, it.Sub}, it.Payload);
}

void Interface::onUserStatus(const std::string& sub, const notify::UserStatus& u) {
  if (u.Add) {
    users_[sub] = userState{u.Email, u.Domain, notify::SyncStatus{}};
    if (u.New) newInfoPopup(tr().UserAddedSuccessfully());
    updateUserList();
    return;
  }
  if (u.Error) {
    newPopupWindowError(tr().AnErrorOccuredWhileDeletingTheUser(), QString::fromStdString(*u.Error));
    return;
  }
  users_.erase(sub);
  currentUser_.clear();
  updateUserList();
}

// --- the main window ---

void Interface::newMainWindow() {
  const auto& t = tr();
  mainWindow_ = newWindow("mainWindow", QSize(400, 500));
  mainWindow_->installEventFilter(this);
  auto* outer = new QHBoxLayout(mainWindow_);
  outer->setContentsMargins(0, 0, 0, 0);
  auto [frame, box] = standardFrame();
  outer->addWidget(frame);

  // The logo, a gap, and the scrolling list of accounts.
  auto* top = new QWidget;
  auto* topBox = new QVBoxLayout(top);
  topBox->setContentsMargins(0, 0, 0, 0);
  auto* logo = new toolbox::Image(images::Pixmap(LogoFor(deps_.lang->Country())), QSize(100, 50));
  logo->setObjectName("logo");
  topBox->addWidget(logo);
  auto* gap = new QWidget;
  new toolbox::PaddingLayout(8, 16, 0, 0, gap);
  topBox->addWidget(gap);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("usersScroll");
  scroll->setMinimumSize(400, 400);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  list->setObjectName("users");
  users_layout_ = new QVBoxLayout(list);
  users_layout_->setContentsMargins(0, 0, 0, 0);
  users_layout_->addStretch(1);
  scroll->setWidget(list);
  topBox->addWidget(scroll, 1);
  box->addWidget(top, 1);

  downloadMyFolders_ = new QCheckBox(t.DownloadMyFoldersAutomatically());
  downloadMyFolders_->setObjectName("downloadMyFoldersAutomatically");
  downloadMyFolders_->setChecked(deps_.srv->GetForceHomeFileLocalStorage());
  connect(downloadMyFolders_, &QCheckBox::toggled, this, [this](bool on) {
    auto srv = deps_.srv;
    go<errx::Error>([srv, on] { return srv->ForceHomeFileLocalStorage(on); },
                    [this, on](errx::Error err) {
                      if (!err) return;
                      // Not stored, so not in force: the box says so.
                      QSignalBlocker block(downloadMyFolders_);
                      downloadMyFolders_->setChecked(!on);
                      newPopupWindowError(tr().AnErrorOccured(), QString::fromStdString(err.Text()));
                    });
  });
  box->addWidget(downloadMyFolders_);

  startAtLogin_ = new QCheckBox(t.StartAtLogin());
  startAtLogin_->setObjectName("startAtLogin");
  startAtLogin_->setChecked(deps_.srv->GetStartAtLogin());
  connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
    auto srv = deps_.srv;
    go<errx::Error>([srv, on] { return srv->SetStartAtLogin(on); },
                    [this, on](errx::Error err) {
                      if (!err) return;
                      deps_.logger.Error("Unable to change the start at login", {logx::Err(err)});
                      // The box shows what is in force.
                      QSignalBlocker block(startAtLogin_);
                      startAtLogin_->setChecked(!on);
                    });
  });
  box->addWidget(startAtLogin_);

  deleteUserBtn_ = toolbox::NewSecondaryButton(t.DeleteTheUser(), [this] { askDeleteSelectedUser(); });
  deleteUserBtn_->setObjectName("deleteUserBtn");
  deleteUserBtn_->hide();
  box->addWidget(deleteUserBtn_);

  auto* add = toolbox::NewPrimaryButton(t.AddAUser(), [this] { addNewUser(); });
  add->setObjectName("addUserBtn");
  box->addWidget(add);

  // Without a tray, pausing and quitting live in the window itself.
  noTrayRow_ = new QWidget;
  noTrayRow_->setObjectName("noTrayRow");
  auto* row = new QHBoxLayout(noTrayRow_);
  row->setContentsMargins(0, 0, 0, 0);
  noTrayPause_ = toolbox::NewPrimaryButton(t.Pause(), [this] { togglePause(); });
  noTrayPause_->setObjectName("pauseBtn");
  noTrayPause_->setToolTip(t.PauseOrRestartTheSynchronisation());
  auto* quit = toolbox::NewSecondaryButton(t.Quit(), [this] { requestCleanExit(); });
  quit->setObjectName("quitBtn");
  quit->setToolTip(t.QuitTheApp());
  row->addWidget(noTrayPause_);
  row->addWidget(quit);
  box->addWidget(noTrayRow_);
}

void Interface::showMainWindow() { showCentred(mainWindow_); }

toolbox::UserButton* Interface::userButton(const std::string& sub) const {
  auto it = usersButtons_.find(sub);
  return it == usersButtons_.end() ? nullptr : it->second;
}

void Interface::updateUserList() {
  for (auto it = usersButtons_.begin(); it != usersButtons_.end();) {
    if (users_.count(it->first)) {
      ++it;
      continue;
    }
    users_layout_->removeWidget(it->second);
    it->second->deleteLater();
    it = usersButtons_.erase(it);
  }
  size_t i = 0;
  for (const auto& [sub, st] : users_) {
    QString status = translation::Sprintf(tr().Status(), {getStatusText(tr(), st.syncStatus)});
    if (auto* b = userButton(sub)) {
      b->SetState(status);
    } else {
      auto* nb = toolbox::NewUserButton(QString::fromStdString(st.email),
                                        QString::fromStdString(st.domain), status,
                                        [this, s = sub] { selectUser(s); });
      nb->setObjectName(QString::fromStdString("user:" + sub));
      usersButtons_[sub] = nb;
      users_layout_->insertWidget(users_layout_->count() - 1, nb);
      nb->show();
      if (currentUser_.empty() && i + 1 == users_.size()) currentUser_ = sub;
      if (currentUser_ == sub) nb->Select();
    }
    ++i;
  }
  if (users_.empty()) currentUser_.clear();
  // The delete button acts on the selection: it is there only while an
  // account is selected.
  deleteUserBtn_->setVisible(!currentUser_.empty());
  users_layout_->parentWidget()->update();
}

void Interface::selectUser(const std::string& sub) {
  if (!users_.count(sub)) return;
  for (auto& [s, b] : usersButtons_) {
    if (s == sub) {
      b->Select();
    } else {
      b->Unselect();
    }
  }
  currentUser_ = sub;
  deleteUserBtn_->setVisible(true);
}

void Interface::askDeleteSelectedUser() {
  // The account is fixed when the question is asked: the answer applies to
  // the account the question names, whatever is selected by then.
  std::string sub = currentUser_;
  QString email, domain;
  if (auto it = users_.find(sub); it != users_.end()) {
    email = QString::fromStdString(it->second.email);
    domain = QString::fromStdString(it->second.domain);
  }
  QString text = translation::Sprintf(tr().WouldYouLikeToDeleteTheUser(), {email, domain});
  newDangerousOkPopup(text, [this, sub] {
    auto srv = deps_.srv;
    go<errx::Error>([srv, sub] { return srv->DeleteUser(sub); },
                    [this, sub](errx::Error err) {
                      if (!err) return;
                      deps_.logger.Error("Error deleting user",
                                         {logx::Str("user", sub), logx::Err(err)});
                      newPopupWindowError(tr().AnErrorOccuredWhileDeletingTheUser(),
                                          QString::fromStdString(err.Text()));
                    });
  });
}

// --- pause, quit and the tray ---

void Interface::togglePause() {
  if (quitting_) return;
  bool next = !running_;
  running_ = next;
  auto srv = deps_.srv;
  go<bool>([srv, next] {
    srv->SubmitStartPauseRequest(next);
    return true;
  }, nullptr);
  deps_.logger.Info(next ? "Resuming the synchronisation" : "Pausing the synchronisation");
  updateSystemTray();
}

void Interface::requestCleanExit() {
  if (quitting_) return;
  quitting_ = true;
  deps_.logger.Info("Quit requested");
  if (deps_.cleanExit) deps_.cleanExit->TrySend(true);
  // The service stops first; meanwhile the program leaves the screen.
  if (tray_) tray_->hide();
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
}

void Interface::buildTray() {
  const auto& t = tr();
  tray_ = new QSystemTrayIcon(QIcon(images::Path(images::kIcon)));
  tray_->setObjectName("tray");
  tray_->setToolTip(QStringLiteral("Vantry-Desktop"));
  trayMenu_ = new QMenu(QStringLiteral("Vantry-Desktop"), mainWindow_);
  trayMenu_->setToolTipsVisible(true);
  QAction* open = trayMenu_->addAction(t.Open(), this, &Interface::showMainWindow);
  open->setObjectName("trayOpen");
  open->setToolTip(t.OpenTheMainWindow());
  trayPause_ = trayMenu_->addAction(QString(), this, &Interface::togglePause);
  trayPause_->setObjectName("trayPause");
  trayPause_->setToolTip(t.PauseOrRestartTheSynchronisation());
  trayMenu_->addSeparator();
  QAction* quit = trayMenu_->addAction(t.Quit(), this, &Interface::requestCleanExit);
  quit->setObjectName("trayQuit");
  quit->setToolTip(t.QuitTheApp());
  tray_->setContextMenu(trayMenu_);
  // A plain click on the icon opens the window, as on Windows.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showMainWindow();
  });
  updateSystemTray();
  tray_->show();
  noTrayRow_->hide();
}

void Interface::updateSystemTray() {
  QString label = running_ ? tr().Pause() : tr().Start();
  if (trayPause_) trayPause_->setText(label);
  noTrayPause_->SetText(label);
}

bool Interface::eventFilter(QObject* obj, QEvent* e) {
  if (e->type() == QEvent::Quit && obj == QCoreApplication::instance()) {
    deps_.logger.Info("The desktop asked the interface to quit");
    requestCleanExit();
    return true;
  }
  if (e->type() != QEvent::Close) return QObject::eventFilter(obj, e);
  if (obj == mainWindow_) {
    // Closing the window never stops the synchronisation by itself; without
    // a tray to come back through, the user chooses.
    e->ignore();
    if (tray_ || quitting_) {
      mainWindow_->hide();
    } else {
      askQuitOrKeepSyncing();
    }
    return true;
  }
  if (obj == reauth_.popup) {
    e->ignore();
    reauth_.popup->hide();
    reauth_.visible = false;
    return true;
  }
  return QObject::eventFilter(obj, e);
}

}  // namespace ui

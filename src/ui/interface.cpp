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

#include "ui/images/images.h"
#include "ui/window.h"
#include "x/syncx/select.h"

namespace ui {

Interface::Interface(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.lang) deps_.lang = std::make_shared<translation::Handler>(translation::InitTranslation());
  if (!deps_.trayAvailable) deps_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  uimodel::Deps m;
  m.srv = deps_.srv;
  m.authenticate = deps_.authenticate;
  m.language = uimodel::Language{deps_.lang->Translation().Language(), deps_.lang->Country(),
                                 deps_.lang->Language()};
  m.defaultDomain = deps_.defaultDomain;
  m.cleanExit = deps_.cleanExit;
  m.logger = deps_.logger;
  // Qt decides once per process whether the desktop has a tray.
  m.tray = deps_.trayAvailable();
  // Queued on this object: what is still queued when it goes is dropped.
  m.post = [this](std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  };
  model_ = std::make_unique<uimodel::Model>(std::move(m));

  newMainWindow();
  newPleaseReauthenticateWindow();
  // The toolkit's own quit requests (the session ends, a platform shortcut)
  // go the way of the tray's Quit: the service stops first.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  if (model_->tray()) buildTray();
  model_->SetListener(this);
  model_->Start();
}

Interface::~Interface() {
  Stop();
  model_->SetListener(nullptr);
  delete tray_;
  delete reauth_.popup;
  delete mainWindow_;
  for (auto& [id, w] : popups_) delete w.data();
}

void Interface::Stop() { model_->Stop(); }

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
  auto* logo = new toolbox::Image(images::Pixmap(QString::fromStdString(model_->logo())), QSize(100, 50));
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
  downloadMyFolders_->setChecked(model_->downloadMyFolders());
  connect(downloadMyFolders_, &QCheckBox::toggled, this, [this](bool on) { model_->SetDownloadMyFolders(on); });
  box->addWidget(downloadMyFolders_);

  startAtLogin_ = new QCheckBox(t.StartAtLogin());
  startAtLogin_->setObjectName("startAtLogin");
  startAtLogin_->setChecked(model_->startAtLogin());
  connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) { model_->SetStartAtLogin(on); });
  box->addWidget(startAtLogin_);

  deleteUserBtn_ = toolbox::NewSecondaryButton(t.DeleteTheUser(), [this] { model_->AskDeleteSelected(); });
  deleteUserBtn_->setObjectName("deleteUserBtn");
  deleteUserBtn_->hide();
  box->addWidget(deleteUserBtn_);

  auto* add = toolbox::NewPrimaryButton(t.AddAUser(), [this] { model_->AddAccount(); });
  add->setObjectName("addUserBtn");
  box->addWidget(add);

  // Without a tray, pausing and quitting live in the window itself.
  noTrayRow_ = new QWidget;
  noTrayRow_->setObjectName("noTrayRow");
  auto* row = new QHBoxLayout(noTrayRow_);
  row->setContentsMargins(0, 0, 0, 0);
  noTrayPause_ = toolbox::NewPrimaryButton(t.Pause(), [this] { model_->TogglePause(); });
  noTrayPause_->setObjectName("pauseBtn");
  noTrayPause_->setToolTip(t.PauseOrRestartTheSynchronisation());
  auto* quit = toolbox::NewSecondaryButton(t.Quit(), [this] { model_->RequestCleanExit(); });
  quit->setObjectName("quitBtn");
  quit->setToolTip(t.QuitTheApp());
  row->addWidget(noTrayPause_);
  row->addWidget(quit);
  box->addWidget(noTrayRow_);
}

void Interface::ShowMainWindow() { showCentred(mainWindow_); }
void Interface::HideMainWindow() { mainWindow_->hide(); }

toolbox::UserButton* Interface::userButton(const std::string& sub) const {
  auto it = usersButtons_.find(sub);
  return it == usersButtons_.end() ? nullptr : it->second;
}

void Interface::AccountsChanged() {
  const auto& accounts = model_->accounts();
  for (auto it = usersButtons_.begin(); it != usersButtons_.end();) {
    if (accounts.count(it->first)) {
      ++it;
      continue;
    }
    users_layout_->removeWidget(it->second);
    it->second->deleteLater();
    it = usersButtons_.erase(it);
  }
  for (const auto& [sub, a] : accounts) {
    QString status = QString::fromStdString(a.statusLine);
    if (auto* b = userButton(sub)) {
      b->SetState(status);
      continue;
    }
    auto* nb = toolbox::NewUserButton(QString::fromStdString(a.email), QString::fromStdString(a.domain),
                                      status, [this, s = sub] { model_->Select(s); });
    nb->setObjectName(QString::fromStdString("user:" + sub));
    usersButtons_[sub] = nb;
    users_layout_->insertWidget(users_layout_->count() - 1, nb);
    nb->show();
  }
  const std::string& selected = model_->selected();
  for (auto& [sub, b] : usersButtons_) {
    if (sub == selected && !b->selected()) {
      b->Select();
    } else if (sub != selected && b->selected()) {
      b->Unselect();
    }
  }
  // The delete button acts on the selection: it is there only while an
  // account is selected.
  deleteUserBtn_->setVisible(!selected.empty());
  users_layout_->parentWidget()->update();
}

void Interface::SwitchesChanged() {
  QSignalBlocker a(downloadMyFolders_), b(startAtLogin_);
  downloadMyFolders_->setChecked(model_->downloadMyFolders());
  startAtLogin_->setChecked(model_->startAtLogin());
}

// --- quitting and the tray ---

void Interface::Quitting() {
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
  QAction* open = trayMenu_->addAction(t.Open(), this, [this] { model_->ShowMainWindow(); });
  open->setObjectName("trayOpen");
  open->setToolTip(t.OpenTheMainWindow());
  trayPause_ = trayMenu_->addAction(QString(), this, [this] { model_->TogglePause(); });
  trayPause_->setObjectName("trayPause");
  trayPause_->setToolTip(t.PauseOrRestartTheSynchronisation());
  trayMenu_->addSeparator();
  QAction* quit = trayMenu_->addAction(t.Quit(), this, [this] { model_->RequestCleanExit(); });
  quit->setObjectName("trayQuit");
  quit->setToolTip(t.QuitTheApp());
  tray_->setContextMenu(trayMenu_);
  // A plain click on the icon opens the window, as on Windows.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) model_->ShowMainWindow();
  });
  PauseChanged();
  tray_->show();
  noTrayRow_->hide();
}

void Interface::PauseChanged() {
  QString label = model_->running() ? tr().Pause() : tr().Start();
  if (trayPause_) trayPause_->setText(label);
  noTrayPause_->SetText(label);
}

bool Interface::eventFilter(QObject* obj, QEvent* e) {
  if (e->type() == QEvent::Quit && obj == QCoreApplication::instance()) {
    model_->DesktopAskedToQuit();
    return true;
  }
  if (e->type() != QEvent::Close) return QObject::eventFilter(obj, e);
  if (obj == mainWindow_) {
    e->ignore();
    model_->MainWindowClosed();
    return true;
  }
  if (obj == reauth_.popup) {
    e->ignore();
    reauth_.popup->hide();
    model_->ReauthClosed();
    return true;
  }
  // A pop-up closed by the user: the model forgets it; the window goes.
  for (auto it = popups_.begin(); it != popups_.end(); ++it) {
    if (it->second.data() != obj) continue;
    int id = it->first;
    popups_.erase(it);
    model_->ClosePopup(id);
    break;
  }
  return QObject::eventFilter(obj, e);
}

}  // namespace ui

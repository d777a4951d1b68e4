// The Qt view of the interface: the tray icon and its menu, the main window
// with the accounts and their status, the add-account and sign-in-again
// windows and the pop-ups. It draws the model's state (ui/model) and hands
// what the user does to the model, which decides. Everything here runs on
// the interface's (main) thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "srv/notify/notify.h"
#include "srv/srv.h"
#include "ui/model/model.h"
#include "ui/toolbox/toolbox.h"
#include "ui/translation/translation.h"
#include "ui/ui.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/sync.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;

namespace ui {


struct Deps {
  std::shared_ptr<srv::Handle> srv;
  // Starts a browser sign-in for a domain; default: the process's sign-in table.
  std::function<errx::Error(const std::string& domain)> authenticate;
  std::shared_ptr<translation::Handler> lang;  // default: from the preferred languages
  std::string defaultDomain;                   // default: uimodel::DefaultDomain()
  CleanExit cleanExit;
  logx::Logger logger;
  // Whether the desktop shows tray icons; default: asks Qt.
  std::function<bool()> trayAvailable;
};

using userState = uimodel::Account;

class Interface : public QObject, private uimodel::Listener {
  Q_OBJECT

 public:
  explicit Interface(Deps deps);
  ~Interface() override;

  // Handles one event from the service.
  void Dispatch(const notify::Item& it) { model_->Dispatch(it); }

  // Starts the task that takes events from the queue and hands them to this
  // thread one at a time, until ctx is done; then onEnd runs on this thread.
  void StartEventTask(const contextx::Context& ctx, notify::QueuePtr queue,
                      std::function<void()> onEnd = nullptr) {
    model_->StartEventTask(ctx, std::move(queue), std::move(onEnd));
  }
  // Ends the event task and waits (a bounded time) for the tasks started
  // here; nothing they finish afterwards reaches the windows.
  void Stop();

  // --- what the user can do ---
  void showMainWindow() { model_->ShowMainWindow(); }
  void addNewUser() { model_->AddAccount(); }
  void addEnterpriseUser() { model_->OpenAddBusiness(); }
  void addUserError() { model_->OpenAddAccountError(); }
  void newInfoPopup(const QString& text) { model_->OpenInfo(text.toStdString()); }
  void newPopupWindowError(const QString& text, const QString& errorText) {
    model_->OpenError(text.toStdString(), errorText.toStdString());
  }
  void newDangerousOkPopup(const QString& text, std::function<void()> action) {
    model_->OpenConfirm(text.toStdString(), std::move(action));
  }
  void askDeleteSelectedUser() { model_->AskDeleteSelected(); }
  void togglePause() { model_->TogglePause(); }
  void requestCleanExit() { model_->RequestCleanExit(); }

  // --- state, for the tray, the windows and tests ---
  uimodel::Model& model() { return *model_; }
  QWidget* mainWindow() const { return mainWindow_; }
  QWidget* pleaseReauthenticateWindow() const { return reauth_.popup; }
  const std::string& pleaseReauthenticateUser() const { return model_->reauth().sub; }
  const std::string& currentUser() const { return model_->selected(); }
  const std::map<std::string, userState>& users() const { return model_->accounts(); }
  toolbox::UserButton* userButton(const std::string& sub) const;
  bool running() const { return model_->running(); }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* trayMenu() const { return trayMenu_; }
  const translation::Translation& tr() const { return deps_.lang->Translation(); }

 private:
  // --- what the model tells the view ---
  void AccountsChanged() override;
  void PauseChanged() override;
  void SwitchesChanged() override;
  void ShowMainWindow() override;
  void HideMainWindow() override;
  void PopupOpened(const uimodel::Popup& p) override;
  void PopupChanged(const uimodel::Popup& p) override;
  void PopupRaised(const uimodel::Popup& p) override;
  void PopupClosed(int id) override;
  void ReauthChanged(bool show) override;
  void Quitting() override;

  void newMainWindow();
  void newPleaseReauthenticateWindow();
  void buildTray();
  // A new top-level window for the model's pop-up id; closing it tells the
  // model.
  QWidget* newPopup(int id, const char* objectName, QSize size);
  QWidget* buildPopup(const uimodel::Popup& p);
  bool eventFilter(QObject* obj, QEvent* e) override;

  Deps deps_;
  std::unique_ptr<uimodel::Model> model_;

  QWidget* mainWindow_ = nullptr;
  QVBoxLayout* users_layout_ = nullptr;
  std::map<std::string, toolbox::UserButton*> usersButtons_;
  toolbox::Button* deleteUserBtn_ = nullptr;
  QCheckBox* downloadMyFolders_ = nullptr;
  QCheckBox* startAtLogin_ = nullptr;
  QWidget* noTrayRow_ = nullptr;
  toolbox::Button* noTrayPause_ = nullptr;

  struct {
    QWidget* popup = nullptr;
    QLabel* text = nullptr;
    QLabel* errMessage = nullptr;
    toolbox::Button* button = nullptr;
  } reauth_;

  // The pop-ups' windows by the model's id.
  std::map<int, QPointer<QWidget>> popups_;

  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* trayPause_ = nullptr;
};

}  // namespace ui

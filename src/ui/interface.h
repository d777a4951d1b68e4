// The Qt interface: the tray icon and its menu, the main window with the
// accounts and their status, the add-account and sign-in-again windows and
// the pop-ups. Everything here runs on the interface's (main) thread; work
// that may block (sign-in, the service's operations) runs on tasks of its
// own, which hand their results back to that thread.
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

// Build setting: the domain of the shared public instance.
const std::string& DefaultDomain();

// The status line of an account ("Synchronized", "Syncing 3 items(s)"...).
QString getStatusText(const translation::Translation& t, const notify::SyncStatus& s);
// The main window's logo for a country code.
QString LogoFor(const std::string& country);

struct Deps {
  std::shared_ptr<srv::Handle> srv;
  // Starts a browser sign-in for a domain; default: the process's sign-in table.
  std::function<errx::Error(const std::string& domain)> authenticate;
  std::shared_ptr<translation::Handler> lang;  // default: from the preferred languages
  std::string defaultDomain;                   // default: DefaultDomain()
  CleanExit cleanExit;
  logx::Logger logger;
  // Whether the desktop shows tray icons; default: asks Qt.
  std::function<bool()> trayAvailable;
};

struct userState {
  std::string email;
  std::string domain;
  notify::SyncStatus syncStatus;
};

class Interface : public QObject {
  Q_OBJECT

 public:
  explicit Interface(Deps deps);
  ~Interface() override;

  // Handles one event from the service.
  void Dispatch(const notify::Item& it);

  // Starts the task that takes events from the queue and hands them to this
  // thread one at a time, until ctx is done; then onEnd runs on this thread.
  void StartEventTask(const contextx::Context& ctx, notify::QueuePtr queue,
                      std::function<void()> onEnd = nullptr);
  // Ends the event task and waits (a bounded time) for the tasks started
  // here; nothing they finish afterwards reaches the windows.
  void Stop();

  // --- what the user can do ---
  void showMainWindow();
  void addNewUser();
  void addEnterpriseUser();
  void addUserError();
  void newInfoPopup(const QString& text);
  void newPopupWindowError(const QString& text, const QString& errorText);
  void newDangerousOkPopup(const QString& text, std::function<void()> action);
  void askDeleteSelectedUser();
  void togglePause();
  void requestCleanExit();

  // --- state, for the tray, the windows and tests ---
  QWidget* mainWindow() const { return mainWindow_; }
  QWidget* pleaseReauthenticateWindow() const { return reauth_.popup; }
  const std::string& pleaseReauthenticateUser() const { return pleaseReauthenticateUser_; }
  const std::string& currentUser() const { return currentUser_; }
  const std::map<std::string, userState>& users() const { return users_; }
  toolbox::UserButton* userButton(const std::string& sub) const;
  bool running() const { return running_; }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* trayMenu() const { return trayMenu_; }
  const translation::Translation& tr() const { return deps_.lang->Translation(); }

 private:
  class Tasks;

  // Runs work on a task of its own and hands its result to done on this
  // thread (unless the interface stopped meanwhile).
  template <class R>
  void go(std::function<R()> work, std::function<void(R)> done);

  void newMainWindow();
  void newPleaseReauthenticateWindow();
  void updateUserList();
  void selectUser(const std::string& sub);
  void onUserStatus(const std::string& sub, const notify::UserStatus& u);
  void showPleaseReauthenticate(const std::string& sub);
  void closePleaseReauthenticate(const std::string& sub);
  void signIn(const std::string& domain, std::function<void(errx::Error)> done);
  // A sign-in with the shared instance from a window: a failure opens the
  // error window; the window closes either way.
  void signInShared(QPointer<QWidget> win, QWidget* button);
  void buildTray();
  void updateSystemTray();
  void askQuitOrKeepSyncing();
  // A new top-level window that closes (and goes) when its work is done.
  QWidget* newPopup(const char* objectName, QSize size);
  bool eventFilter(QObject* obj, QEvent* e) override;

  Deps deps_;
  std::shared_ptr<Tasks> tasks_;

  QWidget* mainWindow_ = nullptr;
  QVBoxLayout* users_layout_ = nullptr;
  std::map<std::string, toolbox::UserButton*> usersButtons_;
  std::string currentUser_;
  toolbox::Button* deleteUserBtn_ = nullptr;
  QCheckBox* downloadMyFolders_ = nullptr;
  QCheckBox* startAtLogin_ = nullptr;
  QWidget* noTrayRow_ = nullptr;
  toolbox::Button* noTrayPause_ = nullptr;

  struct {
    QWidget* popup = nullptr;
    bool visible = false;
    QLabel* text = nullptr;
    QLabel* errMessage = nullptr;
    toolbox::Button* button = nullptr;
  } reauth_;
  std::string pleaseReauthenticateUser_;

  std::map<std::string, userState> users_;
  // Pop-ups this interface opened; the ones still open go with it.
  std::vector<QPointer<QWidget>> windows_;
  QPointer<QWidget> quitAsk_;

  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* trayPause_ = nullptr;
  bool running_ = true;
  bool quitting_ = false;
};

}  // namespace ui

// The interface's knowledge and decisions, without a toolkit: the accounts
// and their status lines, the selection, the pause state, the two switches,
// the sign-in-again window, which pop-up is open and what each of its buttons
// does. A view (Qt, Win32) draws this state and forwards what the user does;
// it decides nothing itself. See docs/interface.md.
//
// Everything here runs on the view's thread. Work that may block (sign-in,
// the service's operations) runs on tasks of its own, whose results come back
// through Deps::post.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "srv/notify/notify.h"
#include "srv/srv.h"
#include "ui/model/texts.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/chan.h"
#include "x/syncx/sync.h"

namespace uimodel {

// Build setting: the domain of the shared public instance.
const std::string& DefaultDomain();

struct Account {
  std::string email;
  std::string domain;
  notify::SyncStatus syncStatus;
  std::string statusLine;  // "Status: Synchronized", in the chosen language
};

enum class PopupKind {
  Info,               // heading Information, text, Ok
  Error,              // heading AnErrorOccured, text, errorLines, Ok
  Confirm,            // heading Information, text, Ok (the dangerous one), Cancel
  AddAccount,         // private individual / business with its own instance
  AddAccountError,    // the sign-in error, Retry
  AddBusiness,        // the domain entry (placeholder: the default domain), Add
  QuitOrKeepSyncing,  // closing the window without a tray: Quit / keep syncing
};

struct Popup {
  int id = 0;
  PopupKind kind = PopupKind::Info;
  std::string text;                     // Info, Error, Confirm
  std::vector<std::string> errorLines;  // Error
  bool busy = false;    // a sign-in runs: the window's buttons are inert
  bool failed = false;  // AddBusiness: the error text shows (and stays)
};

// The sign-in-again window: one, from start to quit, shown for one account
// at a time.
struct Reauth {
  bool visible = false;
  // The account it was shown for; stays set when the user closes the window
  // and clears only when that account has signed in again.
  std::string sub;
  std::string domain;  // the domain listed for it when shown, not the event's
  std::string text;
  bool busy = false;    // a sign-in runs: the button is inert
  bool failed = false;  // the error text shows; stays for later accounts
};

// What a view hears from the model. Each call comes after the state changed;
// the view reads what it needs from the model.
class Listener {
 public:
  virtual ~Listener() = default;
  // The accounts, their status lines or the selection changed.
  virtual void AccountsChanged() {}
  // running() changed: the pause item reads Pause or Start.
  virtual void PauseChanged() {}
  // downloadMyFolders() or startAtLogin() changed back after a failure.
  virtual void SwitchesChanged() {}
  // Centre the main window on its screen, show it and give it the focus.
  virtual void ShowMainWindow() {}
  virtual void HideMainWindow() {}
  // A new pop-up: build it, centre and show it.
  virtual void PopupOpened(const Popup&) {}
  // Its busy or failed state changed.
  virtual void PopupChanged(const Popup&) {}
  // An open pop-up asked for again: centre and show it.
  virtual void PopupRaised(const Popup&) {}
  // Close the pop-up's window; the model has forgotten it already.
  virtual void PopupClosed(int) {}
  // reauth() changed; show is true when the window must be centred and
  // shown now.
  virtual void ReauthChanged(bool show) {}
  // The user chose to quit: the tray and every window leave the screen
  // while the service stops.
  virtual void Quitting() {}
};

using CleanExit = std::shared_ptr<syncx::Chan<bool>>;

struct Deps {
  std::shared_ptr<srv::Handle> srv;
  // Starts a browser sign-in for a domain; default: the process's sign-in table.
  std::function<errx::Error(const std::string& domain)> authenticate;
  // Default: from the platform's preferred languages.
  std::optional<Language> language;
  std::string defaultDomain;  // default: DefaultDomain()
  // The model sends true here when the user chooses to quit.
  CleanExit cleanExit;
  logx::Logger logger;
  // Whether the desktop shows a tray icon (the view asks its toolkit).
  bool tray = false;
  // Runs fn on the view's thread, after what runs there now. Required.
  std::function<void(std::function<void()>)> post;
};

class Model {
 public:
  explicit Model(Deps deps);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The view that hears the changes (one; null: none).
  void SetListener(Listener* l) { listener_ = l; }
  // The view is built: the model shows what a start shows (without a tray,
  // the main window, the only way in).
  void Start();

  // --- events from the service ---
  void Dispatch(const notify::Item& it);
  // Starts the task that takes events from the queue and hands them to the
  // view's thread one at a time, until ctx is done; then onEnd runs there.
  void StartEventTask(const contextx::Context& ctx, notify::QueuePtr queue,
                      std::function<void()> onEnd = nullptr);
  // Ends the event task and waits (a bounded time) for the tasks started
  // here; nothing they finish afterwards reaches the view.
  void Stop();

  // --- what the user does in the main window and the tray ---
  void ShowMainWindow();
  // The window's close control: hides it, or without a tray asks whether to
  // quit or keep syncing.
  void MainWindowClosed();
  void Select(const std::string& sub);
  // Asks for confirmation, then deletes the account selected now.
  void AskDeleteSelected();
  void SetDownloadMyFolders(bool on);
  void SetStartAtLogin(bool on);
  void TogglePause();
  void RequestCleanExit();
  // The desktop's own quit request (the session ends): as the Quit item.
  void DesktopAskedToQuit();
  void AddAccount();

  // --- what the user does in a pop-up (an id no longer open is ignored) ---
  void ChooseIndividual(int id);
  void ChooseBusiness(int id);
  void Retry(int id);
  // The business window's Add (or Enter) with the entry's text as typed.
  void SubmitDomain(int id, const std::string& typed);
  // The confirmation's Ok: runs its action and closes it.
  void Confirm(int id);
  void QuitChosen(int id);
  void KeepSyncingChosen(int id);
  // Ok, Cancel, or the window closed by the user.
  void ClosePopup(int id);

  // --- the sign-in-again window ---
  void Reauthenticate();
  // The user closed the window.
  void ReauthClosed();

  // --- pop-ups opened from elsewhere ---
  void OpenInfo(const std::string& text);
  void OpenError(const std::string& text, const std::string& errorText);
  void OpenConfirm(const std::string& text, std::function<void()> action);
  void OpenAddAccountError();
  void OpenAddBusiness();

  // --- state ---
  const std::map<std::string, Account>& accounts() const { return accounts_; }
  const std::string& selected() const { return selected_; }
  bool running() const { return running_; }
  bool quitting() const { return quitting_; }
  bool tray() const { return deps_.tray; }
  bool downloadMyFolders() const { return downloadMyFolders_; }
  bool startAtLogin() const { return startAtLogin_; }
  const std::map<int, Popup>& popups() const { return popups_; }
  const Popup* popup(int id) const;
  const Reauth& reauth() const { return reauth_; }
  const Texts& texts() const { return texts_; }
  const Language& language() const { return language_; }
  std::string logo() const { return LogoFor(language_.country); }
  const std::string& defaultDomain() const { return deps_.defaultDomain; }
  const logx::Logger& logger() const { return deps_.logger; }

 private:
  class Tasks;

  // Runs work on a task of its own; done runs on the view's thread with its
  // result, unless the model stopped meanwhile.
  template <class R>
  void go(std::function<R()> work, std::function<void(R)> done);

  void onUserStatus(const std::string& sub, const notify::UserStatus& u);
  void onSyncStatus(const std::string& sub, const notify::SyncStatus& s);
  void showReauth(const std::string& sub);
  void closeReauth(const std::string& sub);
  void signIn(const std::string& domain, std::function<void(errx::Error)> done);
  void signInShared(int id);
  Popup& open(PopupKind kind, std::string text = {});
  Popup* find(int id);
  void changed(int id);

  template <class F>
  void tell(F f) {
    if (listener_) f(*listener_);
  }

  Deps deps_;
  std::shared_ptr<Tasks> tasks_;
  Listener* listener_ = nullptr;
  Language language_;
  Texts texts_;

  std::map<std::string, Account> accounts_;
  std::string selected_;
  bool running_ = true;
  bool quitting_ = false;
  bool downloadMyFolders_ = false;
  bool startAtLogin_ = false;
  std::map<int, Popup> popups_;
  std::map<int, std::function<void()>> confirmActions_;
  int nextPopup_ = 1;
  int quitAsk_ = 0;  // the open quit-or-keep-syncing question, 0: none
  Reauth reauth_;
};

}  // namespace uimodel

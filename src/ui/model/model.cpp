#include "ui/model/model.h"

#include "config/version.h"
#include "srv/auth/auth.h"
#include "x/syncx/select.h"

namespace uimodel {

const std::string& DefaultDomain() {
  static const std::string d = config::DefaultDomain;
  return d;
}

// Tasks started by the model, and the door through which their results come
// back. Shared with the tasks, so that a task ending after the model is gone
// touches nothing of it.
class Model::Tasks {
 public:
  syncx::WaitGroup wg;
  contextx::CancelFunc cancelEvents;

  explicit Tasks(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  // Runs fn on the view's thread, unless the model has stopped.
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (post_) post_(std::move(fn));
  }
  void Detach() {
    std::lock_guard<std::mutex> l(mu_);
    post_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void(std::function<void()>)> post_;
};

template <class R>
void Model::go(std::function<R()> work, std::function<void(R)> done) {
  auto tasks = tasks_;
  syncx::Go(tasks->wg, [tasks, work = std::move(work), done = std::move(done)] {
    R r = work();
    if (done) tasks->Post([done, r = std::move(r)] { done(r); });
  });
}

Model::Model(Deps deps) : deps_(std::move(deps)), tasks_(std::make_shared<Tasks>(deps_.post)) {
  if (!deps_.authenticate) deps_.authenticate = [](const std::string& d) { return auth::Authenticate(d); };
  language_ = deps_.language ? *deps_.language : ChooseLanguage();
  texts_ = Texts(language_.language);
  if (deps_.defaultDomain.empty()) deps_.defaultDomain = DefaultDomain();
  if (deps_.srv) {
    downloadMyFolders_ = deps_.srv->GetForceHomeFileLocalStorage();
    startAtLogin_ = deps_.srv->GetStartAtLogin();
  }
}

Model::~Model() { Stop(); }

void Model::Start() {
  if (!deps_.tray) ShowMainWindow();
}

// --- events ---

void Model::StartEventTask(const contextx::Context& ctx, notify::QueuePtr queue,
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

void Model::Stop() {
  if (tasks_->cancelEvents) tasks_->cancelEvents();
  if (!tasks_->wg.WaitFor(std::chrono::seconds(5))) {
    deps_.logger.Warn("Interface tasks still running at exit", {logx::Int("tasks", tasks_->wg.Count())});
  }
  tasks_->Detach();
}

void Model::Dispatch(const notify::Item& it) {
  struct Visitor {
    Model* m;
    const std::string& sub;
    void operator()(const notify::UserStatus& u) const { m->onUserStatus(sub, u); }
    void operator()(const notify::NoUser&) const { m->ShowMainWindow(); }
    void operator()(const notify::ShowMainWindow&) const { m->ShowMainWindow(); }
    void operator()(const notify::SyncStatus& s) const { m->onSyncStatus(sub, s); }
    void operator()(const notify::PleaseReAuthenticate&) const { m->showReauth(sub); }
    void operator()(const notify::UserReauthenticated&) const { m->closeReauth(sub); }
    void operator()(const notify::SyncError& e) const {
      m->OpenError(m->texts_("AnErrorOccured"), e.Text);
    }
  };
  std::visit(Visitor{this, it.Sub}, it.Payload);
}

void Model::onUserStatus(const std::string& sub, const notify::UserStatus& u) {
  if (u.Add) {
    bool known = accounts_.count(sub) != 0;
    Account& a = accounts_[sub];
    a = Account{u.Email, u.Domain, notify::SyncStatus{}, {}};
    a.statusLine = Sprintf(texts_("Status"), {StatusText(texts_, a.syncStatus)});
    // A new account that comes last in the list is selected when nothing is.
    if (!known && selected_.empty() && accounts_.rbegin()->first == sub) selected_ = sub;
    if (u.New) OpenInfo(texts_("UserAddedSuccessfully"));
    tell([](Listener& l) { l.AccountsChanged(); });
    return;
  }
  if (u.Error) {
    OpenError(texts_("AnErrorOccuredWhileDeletingTheUser"), *u.Error);
    return;
  }
  accounts_.erase(sub);
  selected_.clear();
  tell([](Listener& l) { l.AccountsChanged(); });
}

void Model::onSyncStatus(const std::string& sub, const notify::SyncStatus& s) {
  auto it = accounts_.find(sub);
  if (it == accounts_.end()) return;
  it->second.syncStatus = s;
  it->second.statusLine = Sprintf(texts_("Status"), {StatusText(texts_, s)});
  tell([](Listener& l) { l.AccountsChanged(); });
}

// --- the main window ---

void Model::ShowMainWindow() {
  tell([](Listener& l) { l.ShowMainWindow(); });
}

void Model::MainWindowClosed() {
  // Closing the window never stops the synchronisation by itself; without
  // a tray to come back through, the user chooses.
  if (deps_.tray || quitting_) {
    tell([](Listener& l) { l.HideMainWindow(); });
    return;
  }
  if (const Popup* p = popup(quitAsk_)) {
    tell([p](Listener& l) { l.PopupRaised(*p); });
    return;
  }
  quitAsk_ = open(PopupKind::QuitOrKeepSyncing, texts_("QuitOrKeepSyncing")).id;
  const Popup& p = popups_.at(quitAsk_);
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::Select(const std::string& sub) {
  if (!accounts_.count(sub)) return;
  selected_ = sub;
  tell([](Listener& l) { l.AccountsChanged(); });
}

void Model::AskDeleteSelected() {
  // The account is fixed when the question is asked: the answer applies to
  // the account the question names, whatever is selected by then.
  std::string sub = selected_;
  std::string email, domain;
  if (auto it = accounts_.find(sub); it != accounts_.end()) {
    email = it->second.email;
    domain = it->second.domain;
  }
  OpenConfirm(Sprintf(texts_("WouldYouLikeToDeleteTheUser"), {email, domain}), [this, sub] {
    auto srv = deps_.srv;
    go<errx::Error>([srv, sub] { return srv->DeleteUser(sub); },
                    [this, sub](errx::Error err) {
                      if (!err) return;
                      deps_.logger.Error("Error deleting user", {logx::Str("user", sub), logx::Err(err)});
                      OpenError(texts_("AnErrorOccuredWhileDeletingTheUser"), err.Text());
                    });
  });
}

void Model::SetDownloadMyFolders(bool on) {
  downloadMyFolders_ = on;
  auto srv = deps_.srv;
  go<errx::Error>([srv, on] { return srv->ForceHomeFileLocalStorage(on); },
                  [this, on](errx::Error err) {
                    if (!err) return;
                    // Not stored, so not in force: the switch says so.
                    downloadMyFolders_ = !on;
                    tell([](Listener& l) { l.SwitchesChanged(); });
                    OpenError(texts_("AnErrorOccured"), err.Text());
                  });
}

void Model::SetStartAtLogin(bool on) {
  startAtLogin_ = on;
  auto srv = deps_.srv;
  go<errx::Error>([srv, on] { return srv->SetStartAtLogin(on); },
                  [this, on](errx::Error err) {
                    if (!err) return;
                    deps_.logger.Error("Unable to change the start at login", {logx::Err(err)});
                    // The switch shows what is in force.
                    startAtLogin_ = !on;
                    tell([](Listener& l) { l.SwitchesChanged(); });
                  });
}

// --- pause and quit ---

void Model::TogglePause() {
  if (quitting_) return;
  bool next = !running_;
  running_ = next;
  auto srv = deps_.srv;
  go<bool>([srv, next] {
    srv->SubmitStartPauseRequest(next);
    return true;
  }, nullptr);
  deps_.logger.Info(next ? "Resuming the synchronisation" : "Pausing the synchronisation");
  tell([](Listener& l) { l.PauseChanged(); });
}

void Model::RequestCleanExit() {
  if (quitting_) return;
  quitting_ = true;
  deps_.logger.Info("Quit requested");
  if (deps_.cleanExit) deps_.cleanExit->TrySend(true);
  // The service stops first; meanwhile the program leaves the screen.
  tell([](Listener& l) { l.Quitting(); });
}

void Model::DesktopAskedToQuit() {
  deps_.logger.Info("The desktop asked the interface to quit");
  RequestCleanExit();
}

// --- pop-ups ---

const Popup* Model::popup(int id) const {
  auto it = popups_.find(id);
  return it == popups_.end() ? nullptr : &it->second;
}

Popup* Model::find(int id) {
  auto it = popups_.find(id);
  return it == popups_.end() ? nullptr : &it->second;
}

Popup& Model::open(PopupKind kind, std::string text) {
  int id = nextPopup_++;
  Popup& p = popups_[id];
  p.id = id;
  p.kind = kind;
  p.text = std::move(text);
  return p;
}

void Model::changed(int id) {
  if (const Popup* p = popup(id)) tell([p](Listener& l) { l.PopupChanged(*p); });
}

void Model::ClosePopup(int id) {
  if (!popups_.erase(id)) return;
  confirmActions_.erase(id);
  if (quitAsk_ == id) quitAsk_ = 0;
  tell([id](Listener& l) { l.PopupClosed(id); });
}

void Model::OpenInfo(const std::string& text) {
  const Popup& p = open(PopupKind::Info, text);
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::OpenError(const std::string& text, const std::string& errorText) {
  Popup& p = open(PopupKind::Error, text);
  size_t start = 0;
  for (;;) {
    size_t end = errorText.find('\n', start);
    if (end == std::string::npos) {
      p.errorLines.push_back(errorText.substr(start));
      break;
    }
    p.errorLines.push_back(errorText.substr(start, end - start));
    start = end + 1;
  }
  // Texts made of lines each ending in a line feed have no line after the last.
  if (p.errorLines.size() > 1 && p.errorLines.back().empty()) p.errorLines.pop_back();
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::OpenConfirm(const std::string& text, std::function<void()> action) {
  const Popup& p = open(PopupKind::Confirm, text);
  confirmActions_[p.id] = std::move(action);
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::Confirm(int id) {
  if (!popup(id)) return;
  auto action = std::move(confirmActions_[id]);
  ClosePopup(id);
  if (action) action();
}

void Model::QuitChosen(int id) {
  if (!popup(id)) return;
  RequestCleanExit();
  ClosePopup(id);
}

void Model::KeepSyncingChosen(int id) {
  if (!popup(id)) return;
  tell([](Listener& l) { l.HideMainWindow(); });
  ClosePopup(id);
}

// --- adding an account ---

void Model::AddAccount() {
  const Popup& p = open(PopupKind::AddAccount);
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::OpenAddAccountError() {
  const Popup& p = open(PopupKind::AddAccountError, texts_("AnErrorOccuredPleaseCheckTheDomainOrTheInternetConnection"));
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::OpenAddBusiness() {
  const Popup& p = open(PopupKind::AddBusiness);
  tell([&p](Listener& l) { l.PopupOpened(p); });
}

void Model::signIn(const std::string& domain, std::function<void(errx::Error)> done) {
  deps_.logger.Info("Starting sign-in", {logx::Str("domain", domain)});
  auto authenticate = deps_.authenticate;
  go<errx::Error>([authenticate, domain] { return authenticate(domain); },
                  [this, domain, done](errx::Error err) {
                    if (err) {
                      deps_.logger.Warn("Error starting sign-in",
                                        {logx::Str("domain", domain), logx::Err(err)});
                    }
                    done(err);
                  });
}

// A sign-in with the shared instance from a window: a failure opens the
// error window; the window closes either way. The window stays, inert,
// while the domain is probed: one sign-in per window.
void Model::signInShared(int id) {
  Popup* p = find(id);
  if (!p || p->busy) return;
  p->busy = true;
  changed(id);
  signIn(deps_.defaultDomain, [this, id](errx::Error err) {
    if (err) OpenAddAccountError();
    ClosePopup(id);
  });
}

void Model::ChooseIndividual(int id) {
  Popup* p = find(id);
  if (p && p->kind == PopupKind::AddAccount) signInShared(id);
}

void Model::Retry(int id) {
  Popup* p = find(id);
  if (p && p->kind == PopupKind::AddAccountError) signInShared(id);
}

void Model::ChooseBusiness(int id) {
  Popup* p = find(id);
  if (!p || p->kind != PopupKind::AddAccount || p->busy) return;
  OpenAddBusiness();
  ClosePopup(id);
}

void Model::SubmitDomain(int id, const std::string& typed) {
  Popup* p = find(id);
  if (!p || p->kind != PopupKind::AddBusiness || p->busy) return;
  // Used as typed: a domain with stray spaces is refused by the sign-in.
  std::string domain = typed.empty() ? deps_.defaultDomain : typed;
  p->busy = true;
  changed(id);
  signIn(domain, [this, id](errx::Error err) {
    Popup* p = find(id);
    if (!p) return;
    p->busy = false;
    if (err) {
      p->failed = true;
      changed(id);
    } else {
      ClosePopup(id);
    }
  });
}

// --- signing in again ---

void Model::showReauth(const std::string& sub) {
  // One account at a time; later requests are dropped, not queued.
  if (reauth_.visible || !reauth_.sub.empty()) return;
  auto it = accounts_.find(sub);
  if (it == accounts_.end()) return;
  reauth_.sub = sub;
  reauth_.domain = it->second.domain;
  reauth_.text = Sprintf(texts_("UserMustReauthenticate"), {it->second.email, it->second.domain});
  reauth_.visible = true;
  tell([](Listener& l) { l.ReauthChanged(true); });
}

void Model::closeReauth(const std::string& sub) {
  if (sub.empty() || sub != reauth_.sub) return;
  reauth_.sub.clear();
  reauth_.visible = false;
  tell([](Listener& l) { l.ReauthChanged(false); });
  OpenInfo(texts_("UserReauthenticatedSuccessfully"));
}

void Model::Reauthenticate() {
  if (reauth_.sub.empty() || reauth_.busy) return;
  reauth_.busy = true;
  tell([](Listener& l) { l.ReauthChanged(false); });
  signIn(reauth_.domain, [this](errx::Error err) {
    reauth_.busy = false;
    if (err) reauth_.failed = true;
    tell([](Listener& l) { l.ReauthChanged(false); });
  });
}

void Model::ReauthClosed() {
  if (!reauth_.visible) return;
  reauth_.visible = false;
  tell([](Listener& l) { l.ReauthChanged(false); });
}

}  // namespace uimodel

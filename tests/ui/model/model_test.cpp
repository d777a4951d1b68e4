#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "ui/model/model.h"

namespace {

using uimodel::Model;
using uimodel::PopupKind;

// A service handle that records what the model asks of it.
class RecordingHandle : public srv::Handle {
 public:
  errx::Error DeleteUser(const std::string& sub) override {
    record("DeleteUser " + sub);
    std::lock_guard<std::mutex> l(mu_);
    return deleteError_;
  }
  void SubmitStartPauseRequest(bool running) override {
    record(std::string("SubmitStartPauseRequest ") + (running ? "true" : "false"));
  }
  errx::Error ForceHomeFileLocalStorage(bool v) override {
    record(std::string("ForceHomeFileLocalStorage ") + (v ? "true" : "false"));
    std::lock_guard<std::mutex> l(mu_);
    return forceError_;
  }
  bool GetForceHomeFileLocalStorage() override { return true; }
  errx::Error SetStartAtLogin(bool on) override {
    record(std::string("SetStartAtLogin ") + (on ? "true" : "false"));
    std::lock_guard<std::mutex> l(mu_);
    return loginError_;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& c : calls_) out += (out.empty() ? "" : "|") + c;
    return out;
  }
  void Fail(errx::Error del, errx::Error force, errx::Error login) {
    std::lock_guard<std::mutex> l(mu_);
    deleteError_ = std::move(del);
    forceError_ = std::move(force);
    loginError_ = std::move(login);
  }

 private:
  void record(std::string c) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  errx::Error deleteError_, forceError_, loginError_;
};

// The view's thread, played by the test: what the model posts waits here
// until the test runs it.
class Thread {
 public:
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs the next posted function; false when none came within the bound.
  bool RunNext() {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !q_.empty(); })) return false;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
    return true;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// Records what a view hears, one line per call.
class Recorder : public uimodel::Listener {
 public:
  explicit Recorder(const Model*& m) : m_(m) {}
  std::vector<std::string> lines;
  std::string Take() {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "|") + l;
    lines.clear();
    return out;
  }

  void AccountsChanged() override { lines.push_back("accounts"); }
  void PauseChanged() override { lines.push_back(m_->running() ? "running" : "paused"); }
  void SwitchesChanged() override {
    lines.push_back(std::string("switches ") + (m_->downloadMyFolders() ? "1" : "0") +
                    (m_->startAtLogin() ? "1" : "0"));
  }
  void ShowMainWindow() override { lines.push_back("show main"); }
  void HideMainWindow() override { lines.push_back("hide main"); }
  void PopupOpened(const uimodel::Popup& p) override { lines.push_back("open " + name(p)); }
  void PopupChanged(const uimodel::Popup& p) override {
    lines.push_back("change " + name(p) + (p.busy ? " busy" : "") + (p.failed ? " failed" : ""));
  }
  void PopupRaised(const uimodel::Popup& p) override { lines.push_back("raise " + name(p)); }
  void PopupClosed(int id) override { lines.push_back("close " + std::to_string(id)); }
  void ReauthChanged(bool show) override {
    const auto& r = m_->reauth();
    lines.push_back(std::string("reauth") + (show ? " show" : "") + (r.visible ? " visible" : "") +
                    (r.busy ? " busy" : "") + (r.failed ? " failed" : ""));
  }
  void Quitting() override { lines.push_back("quitting"); }

 private:
  static std::string name(const uimodel::Popup& p) {
    static const char* kinds[] = {"info",        "error",        "confirm", "add",
                                  "add-error",   "add-business", "quit-or-keep"};
    std::string out = kinds[static_cast<int>(p.kind)] + std::string(" ") + std::to_string(p.id);
    if (!p.text.empty()) out += " \"" + p.text + "\"";
    for (const auto& l : p.errorLines) out += " [" + l + "]";
    return out;
  }
  const Model*& m_;
};

notify::Item added(const std::string& sub, const std::string& email, const std::string& domain,
                   bool isNew = false) {
  return {sub, notify::UserStatus{true, isNew, email, domain, std::nullopt}};
}
notify::Item removed(const std::string& sub, std::optional<std::string> error = {}) {
  return {sub, notify::UserStatus{false, false, "", "", std::move(error)}};
}

class ModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingHandle> srv_ = std::make_shared<RecordingHandle>();
  std::shared_ptr<Thread> thread_ = std::make_shared<Thread>();
  uimodel::CleanExit cleanExit_ = std::make_shared<syncx::Chan<bool>>(1);
  std::mutex authMu_;
  std::vector<std::string> domains_;
  bool authFails_ = false;
  const Model* mp_ = nullptr;
  Recorder rec_{mp_};
  std::unique_ptr<Model> m_;

  void SetUp() override { m_ = make(false); }
  void TearDown() override { m_.reset(); }

  std::unique_ptr<Model> make(bool tray, const std::string& tag = "en-US") {
    uimodel::Deps d;
    d.srv = srv_;
    d.authenticate = [this](const std::string& domain) {
      std::lock_guard<std::mutex> l(authMu_);
      domains_.push_back(domain);
      return authFails_ ? errx::Error::New("Not found") : errx::Error{};
    };
    std::ostringstream out;
    d.language = uimodel::ChooseLanguage(std::vector<std::string>{tag}, out);
    d.defaultDomain = "shared.example";
    d.cleanExit = cleanExit_;
    d.tray = tray;
    // Each model its own thread: nothing an earlier one posted runs later.
    thread_ = std::make_shared<Thread>();
    auto thread = thread_;
    d.post = [thread](std::function<void()> fn) { thread->Post(std::move(fn)); };
    auto m = std::make_unique<Model>(std::move(d));
    mp_ = m.get();
    m->SetListener(&rec_);
    rec_.lines.clear();
    return m;
  }
  void failAuth(bool f) {
    std::lock_guard<std::mutex> l(authMu_);
    authFails_ = f;
  }
  std::string domains() {
    std::lock_guard<std::mutex> l(authMu_);
    std::string out;
    for (const auto& d : domains_) out += (out.empty() ? "" : "|") + d;
    return out;
  }
  // The one open pop-up of a kind (0: none or several).
  int only(PopupKind k) {
    int id = 0, n = 0;
    for (const auto& [i, p] : m_->popups()) {
      if (p.kind == k) id = i, n++;
    }
    return n == 1 ? id : 0;
  }
  // Lets the task the model started hand its result back.
  void finishTask() { ASSERT_TRUE(thread_->RunNext()) << "the task never answered"; }
  std::string status(const std::string& sub) { return m_->accounts().at(sub).statusLine; }
};

// --- start, the main window and quitting ---

TEST_F(ModelTest, StartShowsTheWindowOnlyWithoutATray) {
  m_->Start();
  EXPECT_EQ(rec_.Take(), "show main");
  m_ = make(/*tray=*/true);
  m_->Start();
  EXPECT_EQ(rec_.Take(), "");
  m_->Dispatch({"", notify::NoUser{}});
  m_->Dispatch({"", notify::ShowMainWindow{}});
  EXPECT_EQ(rec_.Take(), "show main|show main");
}

TEST_F(ModelTest, ClosingTheWindowWithATrayHides) {
  m_ = make(/*tray=*/true);
  m_->MainWindowClosed();
  EXPECT_EQ(rec_.Take(), "hide main");
  EXPECT_TRUE(m_->popups().empty());
  EXPECT_EQ(cleanExit_->Len(), 0u);
}

TEST_F(ModelTest, ClosingTheWindowWithoutATrayAsks) {
  m_->MainWindowClosed();
  int ask = only(PopupKind::QuitOrKeepSyncing);
  ASSERT_NE(ask, 0);
  EXPECT_EQ(m_->popup(ask)->text,
            "Quit Vantry-Desktop, or keep syncing your files in the background? Start "
            "Vantry-Desktop again to open this window.");
  rec_.Take();
  // Asking again raises the same question, not a second one.
  m_->MainWindowClosed();
  EXPECT_EQ(rec_.Take(), "raise quit-or-keep " + std::to_string(ask) + " \"" + m_->popup(ask)->text + "\"");
  m_->KeepSyncingChosen(ask);
  EXPECT_EQ(rec_.Take(), "hide main|close " + std::to_string(ask));
  EXPECT_EQ(cleanExit_->Len(), 0u);

  m_->MainWindowClosed();
  ask = only(PopupKind::QuitOrKeepSyncing);
  rec_.Take();
  m_->QuitChosen(ask);
  EXPECT_EQ(rec_.Take(), "quitting|close " + std::to_string(ask));
  std::optional<bool> v;
  ASSERT_TRUE(cleanExit_->TryRecv(v));
  EXPECT_EQ(v, std::optional<bool>(true));
  // Once quitting, closing the window only hides it.
  m_->MainWindowClosed();
  EXPECT_EQ(rec_.Take(), "hide main");
}

TEST_F(ModelTest, QuitAsksTheServiceOnce) {
  for (auto quit : {&Model::RequestCleanExit, &Model::DesktopAskedToQuit}) {
    m_ = make(true);
    (m_.get()->*quit)();
    (m_.get()->*quit)();
    EXPECT_EQ(rec_.Take(), "quitting");
    std::optional<bool> v;
    ASSERT_TRUE(cleanExit_->TryRecv(v));
    EXPECT_FALSE(cleanExit_->TryRecv(v));
    // Pausing while quitting is ignored.
    m_->TogglePause();
    EXPECT_TRUE(m_->running());
  }
}

TEST_F(ModelTest, PauseAndResume) {
  EXPECT_TRUE(m_->running());
  m_->TogglePause();
  EXPECT_FALSE(m_->running());
  m_->TogglePause();
  EXPECT_TRUE(m_->running());
  EXPECT_EQ(rec_.Take(), "paused|running");
  // The requests run on tasks of their own; Stop waits for them.
  m_->Stop();
  std::string calls = srv_->Text();
  EXPECT_TRUE(calls == "SubmitStartPauseRequest false|SubmitStartPauseRequest true" ||
              calls == "SubmitStartPauseRequest true|SubmitStartPauseRequest false")
      << calls;
}

// --- accounts ---

TEST_F(ModelTest, TwoAccountsAtStart) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
  EXPECT_EQ(rec_.Take(), "accounts|accounts");
  ASSERT_EQ(m_->accounts().size(), 2u);
  EXPECT_EQ(m_->accounts().at("sub-b").email, "bob@corp.example");
  EXPECT_EQ(m_->accounts().at("sub-b").domain, "corp.example");
  EXPECT_EQ(status("sub-a"), "Status: Unknown");
  // The first account listed while nothing was selected is selected.
  EXPECT_EQ(m_->selected(), "sub-a");
  EXPECT_TRUE(m_->popups().empty());
}

TEST_F(ModelTest, NewAccountIsAnnounced) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com", /*isNew=*/true));
  EXPECT_EQ(rec_.Take(), "open info 1 \"User added successfully\"|accounts");
  m_->ClosePopup(1);
  m_->ClosePopup(1);
  EXPECT_EQ(rec_.Take(), "close 1");
}

TEST_F(ModelTest, Selecting) {
  for (auto s : {"sub-a", "sub-b", "sub-c"}) m_->Dispatch(added(s, "x@example.com", "example.com"));
  EXPECT_EQ(m_->selected(), "sub-a");
  m_->Select("sub-c");
  EXPECT_EQ(m_->selected(), "sub-c");
  m_->Select("nobody");
  EXPECT_EQ(m_->selected(), "sub-c");
}

TEST_F(ModelTest, RemovingAccounts) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@example.com", "example.com"));
  // The selected account goes: nothing is selected.
  m_->Dispatch(removed("sub-a"));
  EXPECT_EQ(m_->accounts().count("sub-a"), 0u);
  EXPECT_EQ(m_->selected(), "");
  // A new account that comes last is selected...
  m_->Dispatch(added("sub-c", "cy@example.com", "example.com"));
  EXPECT_EQ(m_->selected(), "sub-c");
  // ...one that does not come last is not; nor is one already listed.
  m_->Dispatch(removed("sub-c"));
  m_->Dispatch(added("sub-0", "zed@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@example.com", "example.com"));
  EXPECT_EQ(m_->selected(), "");
  // Removing another account clears the selection too.
  m_->Select("sub-b");
  m_->Dispatch(removed("sub-0"));
  EXPECT_EQ(m_->selected(), "");
  m_->Dispatch(removed("sub-b"));
  EXPECT_TRUE(m_->accounts().empty());
}

TEST_F(ModelTest, FailedRemovalKeepsTheAccount) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  rec_.Take();
  m_->Dispatch(removed("sub-a", std::string("Error CredDeleteW: access denied")));
  EXPECT_EQ(m_->accounts().count("sub-a"), 1u);
  EXPECT_EQ(rec_.Take(),
            "open error 1 \"An error occured while deleting the user\" [Error CredDeleteW: access denied]");
}

TEST_F(ModelTest, StatusLines) {
  m_->Dispatch({"nobody", notify::SyncStatus{notify::SyncStatusRemainingItems, 3, 3}});
  EXPECT_TRUE(m_->accounts().empty());
  EXPECT_EQ(rec_.Take(), "");
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch({"sub-a", notify::SyncStatus{notify::SyncStatusCheckingChanges, 1, 4}});
  EXPECT_EQ(status("sub-a"), "Status: Checking changes 1 / 4");
  m_->Dispatch({"sub-a", notify::SyncStatus{notify::SyncStatusRemainingItems, 0, 0}});
  EXPECT_EQ(status("sub-a"), "Status: Synchronized");
  // A new Add starts the account's status afresh.
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  EXPECT_EQ(status("sub-a"), "Status: Unknown");

  m_ = make(false, "fr-FR");
  m_->Dispatch(added("a", "ann@example.com", "example.com"));
  EXPECT_EQ(status("a"), "Etat : Inconnu");
}

TEST_F(ModelTest, SyncErrorOpensTheErrorPopup) {
  m_->Dispatch({"sub-a", notify::SyncError{"disk full\nretry later\n"}});
  EXPECT_EQ(rec_.Take(), "open error 1 \"An error occured\" [disk full] [retry later]");
}

TEST_F(ModelTest, ErrorPopupLines) {
  struct Case {
    const char* error;
    std::vector<std::string> lines;
  } cases[] = {
      {"boom", {"boom"}},
      {"a\nb\nc", {"a", "b", "c"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    m_->OpenError("text", c.error);
    EXPECT_EQ(m_->popups().rbegin()->second.errorLines, c.lines) << c.error;
  }
}

// --- deleting ---

TEST_F(ModelTest, DeleteAsksFirst) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
  m_->Select("sub-b");
  m_->AskDeleteSelected();
  int ask = only(PopupKind::Confirm);
  ASSERT_NE(ask, 0);
  EXPECT_EQ(m_->popup(ask)->text, "Would you like to delete the user bob@corp.example on corp.example");
  m_->ClosePopup(ask);
  m_->Confirm(ask);  // already gone: nothing
  m_->Stop();
  EXPECT_EQ(srv_->Text(), "");

  // The answer applies to the account the question named.
  m_ = make(false);
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
  m_->AskDeleteSelected();
  ask = only(PopupKind::Confirm);
  m_->Select("sub-b");
  srv_->Fail(errx::Error::New("Error CredDeleteW result 0x80070005"), {}, {});
  rec_.Take();
  m_->Confirm(ask);
  EXPECT_EQ(rec_.Take(), "close " + std::to_string(ask));
  finishTask();
  EXPECT_EQ(srv_->Text(), "DeleteUser sub-a");
  EXPECT_EQ(rec_.Take(), "open error 2 \"An error occured while deleting the user\" "
                         "[Error CredDeleteW result 0x80070005]");
}

// --- the switches ---

TEST_F(ModelTest, SwitchesGoBackWhenTheServiceRefuses) {
  EXPECT_TRUE(m_->downloadMyFolders());
  EXPECT_FALSE(m_->startAtLogin());
  m_->SetDownloadMyFolders(false);
  EXPECT_FALSE(m_->downloadMyFolders());
  finishTask();
  EXPECT_EQ(rec_.Take(), "");

  srv_->Fail({}, errx::Error::New("config.json: Permission denied"), errx::Error::New("no entry"));
  m_->SetDownloadMyFolders(true);
  finishTask();
  EXPECT_FALSE(m_->downloadMyFolders());
  EXPECT_EQ(rec_.Take(), "switches 00|open error 1 \"An error occured\" [config.json: Permission denied]");
  // Start at login: logged, no pop-up.
  m_->SetStartAtLogin(true);
  EXPECT_TRUE(m_->startAtLogin());
  finishTask();
  EXPECT_FALSE(m_->startAtLogin());
  EXPECT_EQ(rec_.Take(), "switches 00");
  EXPECT_EQ(srv_->Text(),
            "ForceHomeFileLocalStorage false|ForceHomeFileLocalStorage true|SetStartAtLogin true");
}

// --- adding an account ---

TEST_F(ModelTest, IndividualSignIn) {
  m_->AddAccount();
  int add = only(PopupKind::AddAccount);
  ASSERT_NE(add, 0);
  rec_.Take();
  m_->ChooseIndividual(add);
  // Inert while the domain is probed: one sign-in per window.
  EXPECT_TRUE(m_->popup(add)->busy);
  m_->ChooseIndividual(add);
  m_->ChooseBusiness(add);
  finishTask();
  EXPECT_EQ(domains(), "shared.example");
  EXPECT_EQ(rec_.Take(), "change add 1 busy|close 1");
  EXPECT_TRUE(m_->popups().empty());
  EXPECT_EQ(thread_->Pending(), 0u);
}

TEST_F(ModelTest, IndividualSignInWithoutNetwork) {
  failAuth(true);
  m_->AddAccount();
  m_->ChooseIndividual(only(PopupKind::AddAccount));
  finishTask();
  EXPECT_EQ(only(PopupKind::AddAccount), 0);
  int err = only(PopupKind::AddAccountError);
  ASSERT_NE(err, 0);
  EXPECT_EQ(m_->popup(err)->text, "An error occured, please check the domain or the internet connection");
  // Retry fails again: a new error window replaces this one.
  m_->Retry(err);
  m_->Retry(err);
  finishTask();
  int err2 = only(PopupKind::AddAccountError);
  EXPECT_NE(err2, 0);
  EXPECT_NE(err2, err);
  // Retry succeeds: no window is left.
  failAuth(false);
  m_->Retry(err2);
  finishTask();
  EXPECT_TRUE(m_->popups().empty());
  EXPECT_EQ(domains(), "shared.example|shared.example|shared.example");
}

TEST_F(ModelTest, BusinessSignIn) {
  struct Case {
    const char* typed;
    const char* domain;
  } cases[] = {
      {"", "shared.example"},
      {"files.corp.example", "files.corp.example"},
      {" corp.example ", " corp.example "},  // not trimmed
      {"corp.example:8443", "corp.example:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    domains_.clear();
    m_->AddAccount();
    m_->ChooseBusiness(only(PopupKind::AddAccount));
    EXPECT_EQ(only(PopupKind::AddAccount), 0);
    int w = only(PopupKind::AddBusiness);
    ASSERT_NE(w, 0);
    m_->SubmitDomain(w, c.typed);
    m_->SubmitDomain(w, "twice.example");  // busy: ignored
    finishTask();
    EXPECT_EQ(domains(), c.domain);
    EXPECT_TRUE(m_->popups().empty());
  }
}

TEST_F(ModelTest, BusinessSignInFailureStaysOpen) {
  failAuth(true);
  m_->OpenAddBusiness();
  int w = only(PopupKind::AddBusiness);
  rec_.Take();
  m_->SubmitDomain(w, "nowhere.invalid");
  finishTask();
  std::string id = std::to_string(w);
  EXPECT_EQ(rec_.Take(), "change add-business " + id + " busy|change add-business " + id + " failed");
  failAuth(false);
  m_->SubmitDomain(w, "corp.example");
  finishTask();
  EXPECT_EQ(rec_.Take(), "change add-business " + id + " busy failed|close " + id);
  EXPECT_EQ(domains(), "nowhere.invalid|corp.example");
}

TEST_F(ModelTest, SignInEndingAfterTheWindowClosed) {
  failAuth(true);
  m_->OpenAddBusiness();
  int w = only(PopupKind::AddBusiness);
  m_->SubmitDomain(w, "corp.example");
  m_->ClosePopup(w);
  rec_.Take();
  finishTask();
  EXPECT_EQ(rec_.Take(), "");
}

// --- signing in again ---

TEST_F(ModelTest, SignInAgain) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
  rec_.Take();
  // Unknown accounts are ignored; the button does nothing yet.
  m_->Dispatch({"nobody", notify::PleaseReAuthenticate{"x.example"}});
  m_->Reauthenticate();
  EXPECT_EQ(rec_.Take(), "");
  // The first request wins; the domain listed is the one used.
  m_->Dispatch({"sub-a", notify::PleaseReAuthenticate{"other.example"}});
  m_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
  EXPECT_EQ(rec_.Take(), "reauth show visible");
  EXPECT_EQ(m_->reauth().sub, "sub-a");
  EXPECT_EQ(m_->reauth().text, "The user ann@example.com on domain example.com must re-authenticate");

  failAuth(true);
  m_->Reauthenticate();
  m_->Reauthenticate();  // busy: ignored
  finishTask();
  EXPECT_EQ(domains(), "example.com");
  EXPECT_EQ(rec_.Take(), "reauth visible busy|reauth visible failed");

  // Another account signing in changes nothing here.
  m_->Dispatch({"sub-b", notify::UserReauthenticated{}});
  EXPECT_EQ(rec_.Take(), "");
  m_->Dispatch({"sub-a", notify::UserReauthenticated{}});
  EXPECT_EQ(rec_.Take(), "reauth failed|open info 1 \"User re-authenticated successfully\"");
  EXPECT_EQ(m_->reauth().sub, "");

  // The window serves the next account; the error shown earlier stays.
  m_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
  EXPECT_EQ(m_->reauth().text, "The user bob@corp.example on domain corp.example must re-authenticate");
  EXPECT_EQ(rec_.Take(), "reauth show visible failed");
  failAuth(false);
  m_->Reauthenticate();
  finishTask();
  EXPECT_EQ(domains(), "example.com|corp.example");
  EXPECT_TRUE(m_->reauth().visible);
}

TEST_F(ModelTest, SignInAgainClosedByTheUser) {
  m_->Dispatch(added("sub-a", "ann@example.com", "example.com"));
  m_->Dispatch(added("sub-b", "bob@corp.example", "corp.example"));
  m_->Dispatch({"sub-a", notify::PleaseReAuthenticate{"example.com"}});
  m_->ReauthClosed();
  EXPECT_FALSE(m_->reauth().visible);
  // Still waiting for that account: others are dropped until it signs in.
  m_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
  EXPECT_FALSE(m_->reauth().visible);
  m_->Dispatch({"sub-a", notify::UserReauthenticated{}});
  m_->Dispatch({"sub-b", notify::PleaseReAuthenticate{"corp.example"}});
  EXPECT_TRUE(m_->reauth().visible);
  EXPECT_EQ(m_->reauth().sub, "sub-b");
}

// --- confirmation ---

TEST_F(ModelTest, ConfirmationRunsItsActionOnlyOnOk) {
  int ran = 0;
  m_->OpenConfirm("sure?", [&] { ran++; });
  int id = only(PopupKind::Confirm);
  m_->ClosePopup(id);
  m_->Confirm(id);
  EXPECT_EQ(ran, 0);
  m_->OpenConfirm("sure?", [&] { ran++; });
  id = only(PopupKind::Confirm);
  m_->Confirm(id);
  m_->Confirm(id);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(m_->popups().empty());
}

// --- languages ---

TEST_F(ModelTest, Languages) {
  struct Case {
    const char* tag;
    const char* addAUser;
    const char* logo;
  } cases[] = {
      {"en-GB", "Add a user", "logo-dark-eu.png"},
      {"fr-FR", "Ajouter un utilisateur", "logo-dark-fr.png"},
      {"fr-BE", "Ajouter un utilisateur", "logo-dark-be.png"},
      {"fr-LU", "Ajouter un utilisateur", "logo-dark-lu.png"},
      {"de-DE", "Benutzer hinzufügen", "logo-dark-de.png"},
      {"de-AT", "Benutzer hinzufügen", "logo-dark-eu.png"},
      {"it-IT", "Add a user", "logo-dark-eu.png"},
  };
  for (const auto& c : cases) {
    m_ = make(false, c.tag);
    EXPECT_EQ(m_->texts()("AddAUser"), c.addAUser) << c.tag;
    EXPECT_EQ(m_->logo(), c.logo) << c.tag;
  }
}

// --- the event task ---

TEST_F(ModelTest, EventsArriveThroughTheQueueOneAtATime) {
  auto q = std::make_shared<notify::Queue>();
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  bool ended = false;
  m_->StartEventTask(ctx, q, [&] { ended = true; });
  q->Send(added("sub-a", "ann@example.com", "example.com"));
  q->Send({"sub-a", notify::SyncStatus{notify::SyncStatusRemainingItems, 5, 5}});
  ASSERT_TRUE(thread_->RunNext());
  EXPECT_EQ(status("sub-a"), "Status: Unknown");
  ASSERT_TRUE(thread_->RunNext());
  EXPECT_EQ(status("sub-a"), "Status: Syncing 5 items(s)");
  EXPECT_FALSE(ended);
  cancel();
  ASSERT_TRUE(thread_->RunNext());
  EXPECT_TRUE(ended);
  // Later events stay in the queue.
  q->Send(removed("sub-a"));
  m_->Stop();
  EXPECT_EQ(thread_->Pending(), 0u);
  EXPECT_EQ(q->Len(), 1u);
}

}  // namespace

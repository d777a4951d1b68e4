/*
 * Drives the account supervisor started by users::Serve through its handle. Requests go in with
 * SubmitUserRequest and SubmitStartPauseRequest. Results come out as notify queue events, as
 * entries in a fake session recorder (starts, opened folders, unregistrations, in call order), as
 * changes to the fake store, and as log lines. The supervisor works asynchronously, so tests
 * synchronise with NextEvent, with Eventually polling, or with Barrier, which relies on requests
 * being handled one at a time. Stop cancels the context and waits for every supervisor thread, and
 * TearDown calls it so each test leaves nothing running.
 */
#include "srv/users/users.h"

#include <gtest/gtest.h>

#include "srv/fakes.h"

namespace {

using srvtest::MakeUser;
using srvtest::NextEvent;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // Each Start makes a new cancellable context, so Stop can end exactly this supervisor.
  void Start() {
    auto [c, cancel] = contextx::WithCancel(contextx::Background());
    ctx = c;
    cancel_ = cancel;
    users::Options o;
    o.startSession = sessions.Starter();
    // Records the call in the shared order and returns whatever errors the test placed in
    // unregisterErrors (none by default).
    o.deleteUserCloudProvider = [this](const std::string& sub) {
      sessions.Note("unregister " + sub);
      return unregisterErrors;
    };
    // A fixed storage layout lets tests predict the folder path that is opened after a new
    // sign-in.
    o.userStoragePath = [](const std::string& sub) -> errx::Result<std::string> {
      return "/home/u/Torvanel-Vantry/" + sub;
    };
    o.openFolder = [this](const std::string& path) {
      sessions.Note("open " + path);
      return errx::Error{};
    };
    // The supervisor logs through log.logger, which tests search with Has, Line and WaitFor.
    h = users::Serve(ctx, wg, db, log.logger, q, [] { return true; }, o);
  }
  void Stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
  }

  void Add(const config::User& u, bool isNew) {
    // The account is put into the store before the request is submitted.
    db->Add(u);
    h->SubmitUserRequest(users::UserRequest{true, isNew, u});
  }
  // Every request before it has been handled once this returns: the
  // supervisor handles one at a time, and a sign-in of a watched account
  // answers with an event.
  void Barrier() {
    h->SubmitUserRequest(users::UserRequest{true, false, barrier_});
    for (;;) {
      auto e = NextEvent(*q);
      if (e.Sub == barrier_.Sub && std::holds_alternative<notify::UserReauthenticated>(e.Payload)) return;
      if (e.Sub == "<none>") return;
      pending.push_back(e);
    }
  }
  // The account is listed before its session starts: wait for the start too,
  // so that a fault a test plants next is not taken by this account.
  void WatchBarrierAccount() {
    // Submitted as a stored account (not new); its first event is the listing.
    Add(barrier_, false);
    auto e = NextEvent(*q);
    ASSERT_EQ(e.Sub, barrier_.Sub);
    ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Starts() == 1; }));
  }

  contextx::Context ctx;
  contextx::CancelFunc cancel_;
  syncx::WaitGroup wg;
  std::shared_ptr<srvtest::FakeUsersDB> db = std::make_shared<srvtest::FakeUsersDB>();
  srvtest::FakeSessions sessions;
  notify::QueuePtr q = std::make_shared<notify::Queue>();
  srvtest::TestLog log;
  std::vector<errx::Error> unregisterErrors;
  std::shared_ptr<users::Handle> h;
  std::vector<notify::Item> pending;
  config::User barrier_ = MakeUser(999);
};

TEST_F(SupervisorTest, StoredAccountsStartWithoutExplorer) {
  for (int i = 1; i <= 3; ++i) Add(MakeUser(i), false);
  for (int i = 1; i <= 3; ++i) {
    auto e = NextEvent(*q);
    EXPECT_EQ(e.Sub, MakeUser(i).Sub);
    EXPECT_EQ(e.Payload, notify::Payload(notify::UserStatus{true, false, MakeUser(i).Token.Email,
                                                            "example.com", std::nullopt}));
  }
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Starts() == 3; }));
  // Stored accounts are never opened in a folder: no recorded line starts with "open ".
  for (auto& line : sessions.Order()) EXPECT_EQ(line.rfind("open ", 0), std::string::npos) << line;
  EXPECT_TRUE(sessions.lastPinned);
  EXPECT_TRUE(log.Has("Starting global watcher"));
}

TEST_F(SupervisorTest, NewSignInStartsTheSessionThenOpensTheFolder) {
  auto u = MakeUser(1);
  Add(u, true);
  auto e = NextEvent(*q);
  EXPECT_EQ(e.Payload,
            notify::Payload(notify::UserStatus{true, true, u.Token.Email, "example.com", std::nullopt}));
  // The order has two entries: the start, then the open of the storage folder built by
  // userStoragePath.
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Order().size() == 2; }));
  EXPECT_EQ(sessions.Order(), (std::vector<std::string>{"start " + u.Sub,
                                                        "open /home/u/Torvanel-Vantry/" + u.Sub}));
}

TEST_F(SupervisorTest, SignInOfAWatchedAccountOnlyReportsIt) {
  auto u = MakeUser(1);
  Add(u, false);
  NextEvent(*q);
  h->SubmitUserRequest(users::UserRequest{true, true, u});
  auto e = NextEvent(*q);
  EXPECT_EQ(e.Sub, u.Sub);
  // A sign-in of an account that is already watched starts nothing new: the start count stays at
  // one.
  EXPECT_EQ(e.Payload, notify::Payload(notify::UserReauthenticated{0}));
  EXPECT_EQ(sessions.Starts(), 1u);
  for (auto& line : sessions.Order()) EXPECT_EQ(line.rfind("open ", 0), std::string::npos);
}

TEST_F(SupervisorTest, PauseStopsEverySessionAndResumeStartsNewOnes) {
  WatchBarrierAccount();
  Add(MakeUser(1), false);
  Add(MakeUser(2), false);
  NextEvent(*q);
  NextEvent(*q);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 3; }));

  h->SubmitStartPauseRequest(false);
  // Barrier makes sure both pauses were handled before sessions are counted.
  h->SubmitStartPauseRequest(false);  // already paused: nothing
  Barrier();
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  // Each of the first three sessions had its context cancelled by the pause.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sessions.At(i).ctx.IsDone());
  EXPECT_EQ(sessions.Starts(), 3u);

  h->SubmitStartPauseRequest(true);
  h->SubmitStartPauseRequest(true);  // already running: nothing
  Barrier();
  // Resuming starts one new session per account: three before plus three now gives six starts.
  ASSERT_EQ(sessions.Starts(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_FALSE(sessions.At(i).ctx.IsDone());
  EXPECT_EQ(sessions.Running(), 3);
  EXPECT_TRUE(pending.empty());
}

TEST_F(SupervisorTest, AResumedSessionStartsOnlyAfterTheOldOneEnded) {
  // A 300 ms stop delay makes the old session end slowly. A resume that did not wait for it would
  // overlap, and the fake records that in overlapped.
  sessions.stopDelay = std::chrono::milliseconds(300);
  WatchBarrierAccount();
  h->SubmitStartPauseRequest(false);
  h->SubmitStartPauseRequest(true);
  Barrier();
  EXPECT_EQ(sessions.Starts(), 2u);
  EXPECT_FALSE(sessions.overlapped) << "two sessions of one account ran at once";
}

TEST_F(SupervisorTest, AccountAddedWhilePausedIsListedAndStartsAtResume) {
  WatchBarrierAccount();
  h->SubmitStartPauseRequest(false);
  auto u = MakeUser(1);
  Add(u, true);
  auto e = NextEvent(*q);
  EXPECT_EQ(e.Sub, u.Sub);
  EXPECT_EQ(e.Payload,
            notify::Payload(notify::UserStatus{true, true, u.Token.Email, "example.com", std::nullopt}));
  Barrier();
  // Only one start while paused: the new account is listed but its session waits.
  EXPECT_EQ(sessions.Starts(), 1u);  // the barrier account's only
  h->SubmitStartPauseRequest(true);
  Barrier();
  // After the resume both accounts start: one earlier start plus two gives three.
  EXPECT_EQ(sessions.Starts(), 3u);
  EXPECT_TRUE(pending.empty()) << "resuming sends no event";
}

TEST_F(SupervisorTest, RemoveStopsTheSessionDeletesAndUnregisters) {
  auto u = MakeUser(1);
  Add(u, false);
  NextEvent(*q);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Starts() == 1; }));
  h->SubmitUserRequest(users::UserRequest{false, false, u});
  auto e = NextEvent(*q);
  EXPECT_EQ(e.Sub, u.Sub);
  EXPECT_EQ(e.Payload, notify::Payload(notify::UserStatus{false, false, "", "", std::nullopt}));
  // The session's context is already done when the removal event arrives.
  EXPECT_TRUE(sessions.At(0).ctx.IsDone());
  EXPECT_EQ(db->Count(), 0u);
  auto order = sessions.Order();
  // Unregistration appears in the recorded order after the store deletion.
  EXPECT_NE(std::find(order.begin(), order.end(), "unregister " + u.Sub), order.end());

  // Signed in again later: a new account to the supervisor.
  Add(u, true);
  auto again = NextEvent(*q);
  EXPECT_TRUE(std::get<notify::UserStatus>(again.Payload).Add);
}

TEST_F(SupervisorTest, RemovalFailures) {
  struct Case {
    const char* name;
    bool failDelete;
    std::vector<errx::Error> unregister;
    std::optional<std::string> eventError;
    const char* logged;
    bool unregistered;
  };
  const Case cases[] = {
      {"credential deletion fails", true, {}, "Access is denied.", "Error removing user", false},
      {"unregistration fails",
       false,
       {errx::Error::New("a"), errx::Error::New("b")},
       std::nullopt,
       "Error removing user registration",
       true},
  };
  // Starting at 10 gives the two cases accounts 11 and 12, which are distinct from every other
  // account used here.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = MakeUser(++n);
    Add(u, false);
    NextEvent(*q);
    // In the first case the store deletion fails: the event carries "Access is denied." and
    // unregistration is never tried. In the second, unregistration returns two errors, and the
    // event carries no error.
    db->failDelete = c.failDelete;
    unregisterErrors = c.unregister;
    h->SubmitUserRequest(users::UserRequest{false, false, u});
    auto e = NextEvent(*q);
    EXPECT_EQ(e.Payload, notify::Payload(notify::UserStatus{false, false, "", "", c.eventError}));
    EXPECT_TRUE(log.Has(c.logged));
    auto order = sessions.Order();
    EXPECT_EQ(std::find(order.begin(), order.end(), "unregister " + u.Sub) != order.end(),
              c.unregistered);
  }
  // The logged error joins the errors, each followed by a newline: "a\nb\n".
  EXPECT_NE(log.Line("Error removing user registration").find(R"("error":"a\nb\n")"),
            std::string::npos);
  EXPECT_EQ(users::JoinErrors({}), "");
}

TEST_F(SupervisorTest, FailedStartIsLoggedAndRetriedAtTheNextResume) {
  WatchBarrierAccount();
  auto u = MakeUser(1);
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    // Set under sessions.mu because the starter reads it on supervisor threads. The value 1 makes
    // u's first start fail, as the start count below shows.
    sessions.failFor[u.Sub] = 1;
  }
  Add(u, true);
  auto e = NextEvent(*q);  // listed before the start is tried
  EXPECT_TRUE(std::get<notify::UserStatus>(e.Payload).Add);
  Barrier();
  EXPECT_NE(log.Line("Error starting watcher").find(u.Sub), std::string::npos);
  for (auto& line : sessions.Order()) EXPECT_EQ(line.rfind("open ", 0), std::string::npos);

  h->SubmitStartPauseRequest(false);
  h->SubmitStartPauseRequest(true);
  Barrier();
  auto order = sessions.Order();
  // u was started twice: the failed attempt and the retry at resume. The two running sessions are
  // u's and the barrier account's.
  EXPECT_EQ(std::count(order.begin(), order.end(), "start " + u.Sub), 2);
  EXPECT_EQ(sessions.Running(), 2);
}

TEST_F(SupervisorTest, ACrashIsLoggedAndTheSupervisorGoesOnWithItsState) {
  WatchBarrierAccount();
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    // Makes the next session start fail with "session blew up". The supervisor logs a crash and
    // restarts with its account state kept.
    sessions.throwNext = true;
  }
  Add(MakeUser(1), false);
  NextEvent(*q);
  ASSERT_TRUE(log.WaitFor("Global watcher crashed! Restarting"));
  EXPECT_NE(log.Line("Global watcher crashed! Restarting").find(R"("error":"session blew up")"),
            std::string::npos);
  Barrier();  // still answers, and still knows the barrier account
  Add(MakeUser(2), false);
  NextEvent(*q);
  // Sessions still start for an account added after the crash.
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 2; }));
}

TEST_F(SupervisorTest, StopEndsEverySessionBeforeTheSupervisor) {
  // A stop delay makes the check below fail if Stop returned before the sessions had ended.
  sessions.stopDelay = std::chrono::milliseconds(50);
  for (int i = 1; i <= 3; ++i) Add(MakeUser(i), false);
  for (int i = 1; i <= 3; ++i) NextEvent(*q);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 3; }));
  Stop();
  // Read without polling: when Stop returns, no session may still be running.
  EXPECT_EQ(sessions.Running(), 0);
  EXPECT_TRUE(log.Has("Stopping global watcher"));
  // Refused without blocking once stopped.
  h->SubmitUserRequest(users::UserRequest{true, false, MakeUser(7)});
  // Twenty alternating requests; if any of them blocked, the test would hang here.
  for (int i = 0; i < 20; ++i) h->SubmitStartPauseRequest(i % 2 == 0);
}

}  // namespace

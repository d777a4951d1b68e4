/*
 * End-to-end tests of srv::Serve with fake stores, fake sessions, a fake clock and a notification
 * queue, plus a pipe under a fresh temporary folder as the instance channel. Serve starts the
 * service under a new cancellable context and the fixture's WaitGroup. Stop cancels and waits up
 * to 30 seconds for every started task, and TearDown stops before deleting the folder. Tests read
 * effects through queued events, session counts, log lines, stored settings, and the vantryctl
 * front end talking over the pipe.
 */
#include "srv/srv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "ctl/ctl.h"
#include "x/windowsx/pipe/pipe.h"

#include "srv/fakes.h"

namespace {

using srvtest::MakeUser;
using srvtest::NextEvent;

// In-memory settings. When fail is set, each setter returns "no data folder" and leaves its value.
// The fields are atomic because service threads and the test touch them at once.
class FakeConfigDB : public config::ConfigDB {
 public:
  bool GetForceHomeFileLocalStorage() override { return value; }
  errx::Error SetForceHomeFileLocalStorage(bool v) override {
    if (fail) return errx::Error::New("no data folder");
    value = v;
    return {};
  }
  bool GetStartAtLogin() override { return startAtLogin; }
  errx::Error SetStartAtLogin(bool v) override {
    if (fail) return errx::Error::New("no data folder");
    startAtLogin = v;
    return {};
  }
  int64_t GetPausedUntil() override { return pausedUntil; }
  errx::Error SetPausedUntil(int64_t t) override {
    if (fail) return errx::Error::New("no data folder");
    pausedUntil = t;
    return {};
  }
  std::atomic<bool> value{true};
  std::atomic<bool> startAtLogin{false};
  std::atomic<int64_t> pausedUntil{0};
  std::atomic<bool> fail{false};
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the folder, which holds the pipe.
    char tmpl[] = "/tmp/vantry-srv-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir);
  }

  // Each call makes a fresh context and cancel, so a test can stop and serve again to simulate a
  // restart.
  errx::Result<std::shared_ptr<srv::Handle>> Serve() {
    auto [c, cancel] = contextx::WithCancel(contextx::Background());
    ctx = c;
    cancel_ = cancel;
    srv::Options o;
    o.usersDB = db;
    o.cfgDB = cfg;
    o.users.startSession = sessions.Starter();
    o.users.deleteUserCloudProvider = [](const std::string&) { return std::vector<errx::Error>{}; };
    o.users.openFolder = [](const std::string&) { return errx::Error{}; };
    o.requests.listen = [this] { return windowsx::ServePath(dir + "/pipe"); };
    o.requests.out = std::make_shared<logx::MemorySink>();
    o.clock = &clock;
    return srv::Serve(ctx, wg, log.logger, q, o);
  }
  // Clearing cancel_ makes a second call, such as from TearDown, do nothing.
  void Stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
  }

  std::string dir;
  syncx::FakeClock clock;
  contextx::Context ctx;
  contextx::CancelFunc cancel_;
  syncx::WaitGroup wg;
  std::shared_ptr<srvtest::FakeUsersDB> db = std::make_shared<srvtest::FakeUsersDB>();
  std::shared_ptr<FakeConfigDB> cfg = std::make_shared<FakeConfigDB>();
  srvtest::FakeSessions sessions;
  notify::QueuePtr q = std::make_shared<notify::Queue>();
  srvtest::TestLog log;
};

// With no stored account, one NoUser item with an empty subject is queued and no session starts.
TEST_F(ServiceTest, NoStoredAccountSendsNoUser) {
  ASSERT_TRUE(Serve());
  EXPECT_EQ(NextEvent(*q), (notify::Item{"", notify::NoUser{}}));
  EXPECT_EQ(sessions.Starts(), 0u);
  EXPECT_TRUE(log.Has("Starting server"));
}

// Stored accounts are announced as added, not new, in the order the store holds them, and each
// gets a running session. Stop ends all of them, and the global watcher is logged as stopping
// before the server.
TEST_F(ServiceTest, StoredAccountsAreWatchedInStoreOrder) {
  for (int i : {3, 1, 2}) db->Add(MakeUser(i));
  ASSERT_TRUE(Serve());
  for (int i : {3, 1, 2}) {
    auto e = NextEvent(*q);
    EXPECT_EQ(e.Sub, MakeUser(i).Sub);
    auto s = std::get<notify::UserStatus>(e.Payload);
    EXPECT_TRUE(s.Add);
    EXPECT_FALSE(s.New);
  }
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 3; }));
  Stop();
  EXPECT_EQ(sessions.Running(), 0);
  auto lines = log.sink->Lines();
  // Finds the first line whose message sits between tabs. It returns lines.size() when absent, so
  // the check after it also proves "Stopping server" was logged.
  auto pos = [&](std::string_view m) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(std::string("\t") + std::string(m) + "\t") != std::string::npos) return i;
    }
    return lines.size();
  };
  EXPECT_LT(pos("Stopping global watcher"), pos("Stopping server"));
  EXPECT_LT(pos("Stopping server"), lines.size());
}

// A failed start still needs cancelling so anything already begun ends. When the pipe is taken, no
// task is left in the WaitGroup.
TEST_F(ServiceTest, StartFailures) {
  {
    SCOPED_TRACE("the account store cannot be read");
    db->failGetUsers = true;
    auto h = Serve();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "vault unreadable");
    Stop();  // the caller cancels; everything started ends
    db->failGetUsers = false;
  }
  {
    SCOPED_TRACE("another instance serves the channel");
    auto other = windowsx::ServePath(dir + "/pipe");
    ASSERT_TRUE(other);
    auto h = Serve();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(requests::ErrorServiceAlreadyRunning()));
    EXPECT_EQ(wg.Count(), 0) << "nothing keeps running after a failed start";
    cancel_();
    cancel_ = nullptr;
  }
}

// An unknown subject fails with "Element not found." and queues nothing. A known one is removed
// from the store and announced with an all-empty UserStatus.
TEST_F(ServiceTest, DeleteUser) {
  auto u = MakeUser(1);
  db->Add(u);
  auto h = Serve().value();
  NextEvent(*q);
  auto err = h->DeleteUser(MakeUser(2).Sub);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Element not found.");
  EXPECT_FALSE(h->DeleteUser(u.Sub));
  auto e = NextEvent(*q);
  EXPECT_EQ(e, (notify::Item{u.Sub, notify::UserStatus{false, false, "", "", std::nullopt}}));
  EXPECT_EQ(db->Count(), 0u);
  EXPECT_EQ(q->Len(), 0u) << "the unknown account submitted nothing";
}

// Resuming starts a new session rather than reusing the stopped one, so Starts reaches 2.
TEST_F(ServiceTest, PauseAndResumeReachTheSessions) {
  db->Add(MakeUser(1));
  auto h = Serve().value();
  NextEvent(*q);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 1; }));
  h->SubmitStartPauseRequest(false);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  h->SubmitStartPauseRequest(true);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Starts() == 2 && sessions.Running() == 1; }));
}

// The worked timeline: after 30 plus 29 minutes still paused, and at 60 minutes sessions start and
// the stored end clears. Later, a resume ends a pause early. Finally an end at now+5h is set, but
// the clock reaches now+9h before the restart, so it is dropped.
TEST_F(ServiceTest, TimedPauseEndsByItselfAndOutlivesARestart) {
  db->Add(MakeUser(1));
  auto h = Serve().value();
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 1; }));
  // Pause ends are whole seconds on the fake wall clock.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  EXPECT_TRUE(h->PauseUntil(now)) << "an end that has come is refused";
  EXPECT_EQ(cfg->pausedUntil, 0);

  const int64_t until = now + 3600;
  ASSERT_FALSE(h->PauseUntil(until));
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  EXPECT_EQ(cfg->pausedUntil, until);
  EXPECT_EQ(h->PausedUntil(), until);

  // A restart half-way: paused from the start, to the same end.
  Stop();
  clock.Advance(std::chrono::minutes(30));
  size_t starts = sessions.Starts();
  h = Serve().value();
  EXPECT_EQ(h->PausedUntil(), until);
  NextEvent(*q);  // the account is back, not started
  EXPECT_EQ(sessions.Starts(), starts);

  clock.Advance(std::chrono::minutes(29));
  EXPECT_EQ(sessions.Starts(), starts);
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 1; }));
  EXPECT_EQ(cfg->pausedUntil, 0);
  EXPECT_EQ(h->PausedUntil(), 0);

  // A plain resume ends a timed pause early; its timer then does nothing.
  ASSERT_FALSE(h->PauseUntil(until + 7200));
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  h->SubmitStartPauseRequest(true);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 1; }));
  EXPECT_EQ(cfg->pausedUntil, 0);
  h->SubmitStartPauseRequest(false);
  clock.Advance(std::chrono::hours(3));
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  EXPECT_EQ(h->PausedUntil(), 0);

  // An end that has passed while the program was not running is forgotten.
  ASSERT_FALSE(h->PauseUntil(until + 4 * 3600));
  Stop();
  clock.Advance(std::chrono::hours(5));
  h = Serve().value();
  EXPECT_EQ(cfg->pausedUntil, 0);
  EXPECT_EQ(h->PausedUntil(), 0);
}

TEST_F(ServiceTest, ForceHomeFileLocalStorage) {
  cfg->value = false;
  db->Add(MakeUser(1));
  auto h = Serve().value();
  EXPECT_FALSE(h->GetForceHomeFileLocalStorage());
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Starts() == 1; }));
  // The session's pinned callback is copied under the fake's mutex, since the service may be
  // writing it.
  std::function<bool()> pinned;
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    pinned = sessions.pinnedFn;
  }
  EXPECT_FALSE(pinned());
  EXPECT_FALSE(h->ForceHomeFileLocalStorage(true));
  EXPECT_TRUE(h->GetForceHomeFileLocalStorage());
  EXPECT_TRUE(cfg->value);
  // The callback reads the live setting, so a change reaches sessions already running.
  EXPECT_TRUE(pinned()) << "sessions read the live value";

  // Not stored: the caller hears of it and the stored value stays in force.
  cfg->fail = true;
  // A setting that cannot be stored is reported and logged, and the value in force does not
  // change.
  auto err = h->ForceHomeFileLocalStorage(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no data folder");
  EXPECT_TRUE(h->GetForceHomeFileLocalStorage());
  EXPECT_TRUE(pinned());
  EXPECT_TRUE(cfg->value);
  EXPECT_TRUE(log.Has("Error setting SetForceHomeFileLocalStorage"));
}

// vantryctl over the instance channel: a setting that was not stored fails
// the command, which says why; the status keeps the value in force.
TEST_F(ServiceTest, DownloadMyFoldersThatCannotBeStoredFailsTheCommand) {
  auto h = Serve();
  ASSERT_TRUE(h) << h.error().Text();
  // Each vantryctl command dials the instance pipe, waiting up to 5 seconds, and talks through a
  // clt handler.
  ctl::Connector connect = [this]() -> errx::Result<std::shared_ptr<clt::Handler>> {
    auto c = windowsx::ConnectPath(dir + "/pipe", std::chrono::seconds(5));
    if (!c) return c.error();
    return clt::New(*c);
  };
  // Returns the exit code, standard output and standard error of one command.
  auto run = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    int rc = ctl::Main(args, out, err, connect);
    return std::make_tuple(rc, out.str(), err.str());
  };
  cfg->fail = true;
  auto [rc, out, err] = run({"download-my-folders", "off"});
  EXPECT_EQ(rc, ctl::ExitFailed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "vantryctl: the setting could not be stored: no data folder\n");
  EXPECT_TRUE((*h)->GetForceHomeFileLocalStorage());
  // Status still reports the value in force after the failed set.
  EXPECT_NE(std::get<1>(run({"--json", "status"})).find("\"download_my_folders\":true"), std::string::npos);

  cfg->fail = false;
  std::tie(rc, out, err) = run({"download-my-folders", "off"});
  EXPECT_EQ(rc, ctl::ExitOK) << err;
  EXPECT_EQ(out, "Download \"My Folders\" automatically: off.\n");
  EXPECT_FALSE(cfg->value);
}

}  // namespace

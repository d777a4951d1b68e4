// The account session over real components: the reference service over real
// TLS with a seeded tree, a real item store in a temporary home, the
// cloud-files stand-in, the registry hive. Discovery, the executor, the
// hydration policy and the worker pools are recording doubles; time is a
// fake clock.
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "config/config.h"
#include "config/testhome.h"
#include "db/dbtools/lmdbfile.h"
#include "testserver/testserver.h"
#include "tools/testserver/shared.h"
#include "user/fixture.h"
#include "user/testing.h"
#include "user/user.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/cred/credentials.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace user {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fsync = ::vantry::fsync;

testserver::Server* Srv() { return testserver::Shared(); }

using usertest::Lines;

// The doubles of one session: they record what the session gives them and
// what it asks of them.
class Doubles : public std::enable_shared_from_this<Doubles> {
 public:
  class Discover : public discover::Handle {
   public:
    explicit Discover(std::shared_ptr<Doubles> d) : d_(std::move(d)) {}
    errx::Error Walk(const contextx::Context& ctx, const std::string& rpath) override {
      std::function<errx::Error(const contextx::Context&)> fn;
      {
        std::lock_guard<std::mutex> l(d_->mu);
        d_->walks.emplace_back(rpath, d_->clock->Now());
        if (!d_->walkPlan.empty()) {
          fn = std::move(d_->walkPlan.front());
          d_->walkPlan.erase(d_->walkPlan.begin());
        }
      }
      return fn ? fn(ctx) : errx::Error{};
    }
    errx::Error Pause(const contextx::Context&) override {
      std::lock_guard<std::mutex> l(d_->mu);
      ++d_->pauses;
      return {};
    }
    errx::Error Start(const contextx::Context&) override {
      std::lock_guard<std::mutex> l(d_->mu);
      ++d_->starts;
      return {};
    }

   private:
    std::shared_ptr<Doubles> d_;
  };

  class Executor : public decision::Handle {
   public:
    explicit Executor(std::shared_ptr<Doubles> d) : d_(std::move(d)) {}
    void HandleDecision(const contextx::Context& ctx, const fsync::Decision& dec) override {
      bool fail = false;
      {
        std::lock_guard<std::mutex> l(d_->mu);
        d_->handled.push_back(dec);
        fail = d_->throwOn.erase(dec.RelativePath) > 0;
        d_->cv.notify_all();
      }
      if (fail) throw std::runtime_error("executor fault on " + dec.RelativePath);
      (void)d_->eopts.DecisionQueue->Succeed(ctx, dec);
    }
    void HandleDecisionNotUpload(const contextx::Context&, const decision::DecisionItem&) override {}
    void HandleDecisionUploadLocal(const contextx::Context&, const decision::DecisionItem&) override {}

   private:
    std::shared_ptr<Doubles> d_;
  };

  class Hydration : public hydration::Handle {
   public:
    explicit Hydration(std::shared_ptr<Doubles> d) : d_(std::move(d)) {}
    bool CheckHydration(const std::string&) override { return true; }
    errx::Error IsTreeHydrated(const std::string&) override {
      std::lock_guard<std::mutex> l(d_->mu);
      return d_->treeHydrated;
    }

   private:
    std::shared_ptr<Doubles> d_;
  };

  Components Make() {
    auto self = shared_from_this();
    Components c;
    c.NewHydration = [self](hydration::Deps) { return std::make_shared<Hydration>(self); };
    c.NewDiscover = [self](const contextx::Context&, syncx::WaitGroup&,
                           discover::Opts o) -> errx::Result<std::shared_ptr<discover::Handle>> {
      std::lock_guard<std::mutex> l(self->mu);
      self->dopts = o;
      if (self->discoverErr) return self->discoverErr;
      return std::shared_ptr<discover::Handle>(std::make_shared<Discover>(self));
    };
    c.NewExecutor = [self](decision::Opts o) {
      std::lock_guard<std::mutex> l(self->mu);
      self->eopts = o;
      return std::make_shared<Executor>(self);
    };
    auto pool = [self](const char* name) {
      return [self, name](const contextx::Context& ctx, syncx::WaitGroup& wg) {
        {
          std::lock_guard<std::mutex> l(self->mu);
          self->pools.push_back(name);
        }
        syncx::Go(wg, [self, ctx, name] {
          ctx.Done().Wait();
          std::lock_guard<std::mutex> l(self->mu);
          self->poolsEnded.push_back(name);
        });
      };
    };
    c.NewDecisionWorker = [start = pool("decision")](const contextx::Context& ctx, syncx::WaitGroup& wg,
                                                     logx::Logger, std::shared_ptr<decision::Handle>,
                                                     std::shared_ptr<decision::WorkQueue>, std::string) {
      start(ctx, wg);
    };
    c.NewUploadWorker = [start = pool("upload")](const contextx::Context& ctx, syncx::WaitGroup& wg,
                                                 logx::Logger, std::shared_ptr<decision::Handle>,
                                                 std::shared_ptr<decision::WorkQueue>, std::string) {
      start(ctx, wg);
    };
    c.NewHydrationWorker = [start = pool("hydration")](const contextx::Context& ctx, syncx::WaitGroup& wg,
                                                       logx::Logger, std::shared_ptr<hydration::Handle>,
                                                       std::shared_ptr<decision::PathQueue>,
                                                       std::shared_ptr<userdb::DB>, std::string, syncx::Clock*) {
      start(ctx, wg);
    };
    return c;
  }

  std::set<std::string> HandledPaths() {
    std::lock_guard<std::mutex> l(mu);
    std::set<std::string> out;
    for (auto& d : handled) out.insert(d.RelativePath);
    return out;
  }

  syncx::Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, syncx::TimePoint>> walks;
  std::vector<std::function<errx::Error(const contextx::Context&)>> walkPlan;
  errx::Error discoverErr;
  int pauses = 0, starts = 0;
  errx::Error treeHydrated;  // IsTreeHydrated's answer
  discover::Opts dopts;
  decision::Opts eopts;
  std::vector<fsync::Decision> handled;
  std::set<std::string> throwOn;
  std::vector<std::string> pools, poolsEnded;
};

// The real store, counting its closings; a path can be made to fail a few
// reads.
class CountingDB : public usertest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  errx::Result<userdb::FileSystemItem> GetFileSystemItem(const std::string& p) override {
    if (damaged && damaged->load()) return dbtools::LMDBError("mdb_get", MDB_CORRUPTED);
    {
      std::lock_guard<std::mutex> l(mu);
      if (auto it = failures.find(p); it != failures.end() && it->second > 0) {
        --it->second;
        return errx::Error::New("store read fault");
      }
    }
    return ForwardingDB::GetFileSystemItem(p);
  }
  void Close() override {
    ++closes;
    ForwardingDB::Close();
  }
  std::atomic<int> closes{0};
  std::mutex mu;
  std::map<std::string, int> failures;
  // While set, every read answers as LMDB does over a damaged file.
  const std::atomic<bool>* damaged = nullptr;
};

struct Account {
  std::string sub;
  std::shared_ptr<config::UsersDB> users;
};

// One running session with its doubles.
struct Running {
  Account account;
  std::shared_ptr<Doubles> doubles = std::make_shared<Doubles>();
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  std::shared_ptr<CountingDB> db;
  std::atomic<bool> storeDamaged{false};
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    std::string why;
    if (!cfapi::standin::Supported(home.path(), &why)) GTEST_SKIP() << why;
    setenv("VANTRY_REGISTRY_HIVE", (home.path() + "/registry.json").c_str(), 1);
    lines = std::make_shared<Lines>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {lines};
    log = logx::Logger(cfg);
    notes = std::make_shared<notify::Queue>();
  }
  void TearDown() override {
    for (auto& r : running) {
      if (r->cancel) {
        r->cancel();
        EXPECT_TRUE(r->wg.WaitFor(60s)) << "the session did not stop";
      }
    }
    running.clear();
    unsetenv("VANTRY_REGISTRY_HIVE");
  }

  Account NewAccount() {
    static int n = 0;
    Account a;
    a.sub = Srv()->AddUser("session" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.com");
    auto t = Srv()->IssueTokens(a.sub);
    config::Token tok;
    tok.AccessToken = t.access_token;
    tok.RefreshToken = t.refresh_token;
    tok.TokenType = "Bearer";
    tok.Expiry = clock.WallNow() + std::chrono::seconds(t.expires_in);
    tok.Domain = Srv()->Domain();
    tok.Email = "user@example.com";
    a.users = config::NewUsersDB(windowsx::NewMemoryStore());
    auto saved = a.users->SaveToken(tok);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    if (saved.ok()) {
      EXPECT_EQ(saved->Sub, a.sub);
    }
    return a;
  }

  Running& Start(const Account& a, std::function<void(Running&, Options&)> adjust = nullptr) {
    running.push_back(std::make_unique<Running>());
    Running& r = *running.back();
    r.account = a;
    r.doubles->clock = &clock;
    std::tie(r.ctx, r.cancel) = contextx::WithCancel(contextx::Background());
    Options opt;
    opt.clock = &clock;
    opt.platform.OpenStore = [&r, this](const std::string& sub, const std::string& path)
        -> errx::Result<std::shared_ptr<userdb::DB>> {
      auto db = userdb::NewUserDB(sub, path, userdb::Options{.log = log});
      if (!db) return db.error();
      r.db = std::make_shared<CountingDB>(*db);
      r.db->damaged = &r.storeDamaged;
      return std::shared_ptr<userdb::DB>(r.db);
    };
    if (adjust) adjust(r, opt);
    opt.components = r.doubles->Make();
    errx::Error err = New(r.ctx, r.wg, log, a.sub, a.users, [] { return true; }, notes, opt);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  bool Stop(Running& r) {
    r.cancel();
    bool ok = r.wg.WaitFor(60s);
    r.cancel = nullptr;
    return ok;
  }

  // Waits until pred holds, moving the fake clock a second at a time when
  // asked; false after a minute of real time.
  bool Eventually(const std::function<bool()>& pred, bool advance = true) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      if (advance) clock.Advance(1s);
      lines->WaitChange(20ms);
    }
    return pred();
  }

  std::string UserPath(const std::string& sub) { return home.data() + "/" + sub; }

  // The texts of the SyncError events sent so far for sub (other events are
  // dropped).
  std::vector<std::string> SyncErrors(const std::string& sub) {
    while (notes->Len() > 0) {
      auto it = notes->Recv();
      const auto* e = it ? std::get_if<notify::SyncError>(&it->Payload) : nullptr;
      if (e) syncErrors[it->Sub].push_back(e->Text);
    }
    return syncErrors[sub];
  }
  std::map<std::string, std::vector<std::string>> syncErrors;

  static std::string RP(std::string_view p) { return "\"relative_path\":\"" + std::string(p) + "\""; }

  TempHome home;
  syncx::FakeClock clock;
  std::shared_ptr<Lines> lines;
  logx::Logger log;
  notify::QueuePtr notes;
  std::vector<std::unique_ptr<Running>> running;
};

bool IsAncestor(const std::string& a, const std::string& p) {
  return p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '/';
}

// The remote paths a seeded account should get a decision for.
std::set<std::string> Seed(const std::string& sub, std::string* shareLocal = nullptr) {
  EXPECT_FALSE(Srv()->MakeFolder("/home/docs/sub", sub));
  EXPECT_FALSE(Srv()->PutFile("/home/docs/a.txt", "a", std::nullopt, sub));
  EXPECT_FALSE(Srv()->PutFile("/home/docs/sub/b.txt", "b", std::nullopt, sub));
  EXPECT_FALSE(Srv()->PutFile("/home/top.txt", "top", std::nullopt, sub));
  EXPECT_FALSE(Srv()->PutFile("/home/x (Local Conflict).txt", "skipped", std::nullopt, sub));
  std::string id = Srv()->AddShare("Team.docs", true, false, "", sub);
  EXPECT_FALSE(Srv()->PutFile("/shares/" + id + "/s.txt", "s", std::nullopt, sub));
  std::string local = "/shares/" + id + ".docs";
  if (shareLocal) *shareLocal = local;
  return {"/home", "/home/docs", "/home/docs/a.txt", "/home/docs/sub", "/home/docs/sub/b.txt", "/home/top.txt",
          "/shares", local, local + "/s.txt", "/trash"};
}

TEST_F(Session, StartsInOrderSyncsAndChecksTheRootOnce) {
  Account a = NewAccount();
  std::set<std::string> want = Seed(a.sub);
  Running& r = Start(a);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));

  // Start-up in its order.
  std::vector<long> order;
  for (auto msg : {"Watching user", "Starting remote fs", "Starting decision watcher",
                   "Starting walking the local filesystem to update db data", "Doing initial sync",
                   "Initial sync done"}) {
    order.push_back(lines->First(msg));
    EXPECT_GE(order.back(), 0) << msg;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  {
    std::lock_guard<std::mutex> l(r.doubles->mu);
    ASSERT_EQ(r.doubles->walks.size(), 1u);
    EXPECT_EQ(r.doubles->walks[0].first, "/");
    EXPECT_EQ(r.doubles->pools, (std::vector<std::string>{"decision", "hydration", "upload"}));
    EXPECT_EQ(r.doubles->dopts.Sub, a.sub);
    EXPECT_TRUE(r.doubles->eopts.AreHomeItemsPinnedByDefault());
  }
  const std::string userPath = UserPath(a.sub);
  EXPECT_TRUE(fs::is_directory(userPath));
  EXPECT_TRUE(fs::exists(userPath + ".db"));
  EXPECT_GE(getxattr(userPath.c_str(), cfapi::standin::kSyncRootXattr, nullptr, 0), 0) << "a sync root";

  // Every decision of the tree reaches the store, and the watcher hands
  // them out ancestors first; skipped paths never reach it.
  ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths() == want; }))
      << testing::PrintToString(r.doubles->HandledPaths());
  {
    std::lock_guard<std::mutex> l(r.doubles->mu);
    std::set<std::string> seen;
    for (auto& d : r.doubles->handled) {
      if (seen.count(d.RelativePath)) continue;
      for (auto& anc : want) {
        if (IsAncestor(anc, d.RelativePath)) {
          EXPECT_TRUE(seen.count(anc)) << d.RelativePath << " before " << anc;
        }
      }
      seen.insert(d.RelativePath);
    }
  }
  EXPECT_GE(lines->Count("Skipping", {RP("/home/x (Local Conflict).txt")}), 1u);

  // Exactly one check of "/" after the initial sync (which listed it too),
  // however long the session then runs.
  auto rootListings = [&] { return lines->Count("Getting local children", {RP("/") + ","}); };
  ASSERT_TRUE(Eventually([&] { return rootListings() >= 2; }));
  ASSERT_TRUE(Eventually([&] { return r.doubles->eopts.DecisionQueue->Length() == 0; }));
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    lines->WaitChange(50ms);
  }
  EXPECT_EQ(rootListings(), 2u);

  // With the store empty the watcher looks once a second, at Debug level.
  size_t before = lines->Count("Error getting next decision");
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Error getting next decision") > before; }, false));
  for (auto& line : lines->All()) EXPECT_EQ(line.find("\tERROR\t"), std::string::npos) << line;

  // Events: the store migration first (waiting for room), then progress.
  std::vector<notify::Item> events;
  while (notes->Len() > 0) events.push_back(*notes->Recv());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (notify::Item{a.sub, notify::SyncStatus{notify::SyncStatusMigratingDB, 0, 0}}));
  bool remaining = false;
  for (auto& e : events) {
    EXPECT_EQ(e.Sub, a.sub);
    if (auto* s = std::get_if<notify::SyncStatus>(&e.Payload)) {
      remaining |= s->Flag == notify::SyncStatusRemainingItems && s->Current == s->Total;
    }
  }
  EXPECT_TRUE(remaining);

  ASSERT_TRUE(Stop(r));
  EXPECT_EQ(r.db->closes.load(), 1);
  EXPECT_GE(lines->First("Stopping watching user"), lines->First("Stopping decision watcher"));
  std::lock_guard<std::mutex> l(r.doubles->mu);
  EXPECT_EQ(r.doubles->poolsEnded.size(), 3u);
}

// The walk fails at start: no change check of the initial sync runs, paths
// the components report are still checked, and the walk is tried again 10 s
// later.
TEST_F(Session, InitialSyncRetriedAfterTenSeconds) {
  Account a = NewAccount();
  Seed(a.sub);
  Running& r = Start(a, [](Running& r, Options&) {
    r.doubles->walkPlan.push_back([](const contextx::Context&) { return errx::Error::New("walk failed"); });
  });
  ASSERT_TRUE(Eventually([&] { return lines->Count("Error initSync", {"walk failed"}) == 1; }, false));
  EXPECT_EQ(lines->Count("Doing initial sync"), 0u);

  // A component reports a path: it is checked although the initial sync
  // has not succeeded (the remote tree is fetched at the first tick).
  std::shared_ptr<discover::PathQueue> q;
  {
    std::lock_guard<std::mutex> l(r.doubles->mu);
    q = r.doubles->dopts.CheckChangesQueue;
  }
  ASSERT_FALSE(q->Add(contextx::Background(), tools::StringQueueItem{"/home"}));
  // On a busy machine the decision's debounce timer may be armed only after
  // a step of the clock: step again, counting the time it took.
  auto moved = 0s;
  auto handled = [&] { return r.doubles->HandledPaths().count("/home/docs") == 1; };
  while (!handled() && moved < 8s) {
    clock.Advance(1s);
    moved += 1s;
    for (int i = 0; i < 100 && !handled(); i++) lines->WaitChange(20ms);
  }
  ASSERT_TRUE(handled()) << "after " << moved.count() << " s";
  EXPECT_GE(lines->Count("Getting local children", {RP("/home")}), 1u);

  // The walk comes again exactly 10 s after it failed.
  clock.Advance(9s - moved);
  lines->WaitChange(100ms);
  {
    std::lock_guard<std::mutex> l(r.doubles->mu);
    EXPECT_EQ(r.doubles->walks.size(), 1u);
  }
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }, false));
  std::lock_guard<std::mutex> l(r.doubles->mu);
  ASSERT_EQ(r.doubles->walks.size(), 2u);
  EXPECT_EQ(r.doubles->walks[1].second - r.doubles->walks[0].second, 10s);
}

// The remaining items the status shows count work queued beside the
// decision queue store: while the first sync is still to be done the store
// is empty, yet the account must not read "Synchronized".
TEST_F(Session, StatusReadsSynchronizedOnlyOnceNothingIsQueued) {
  Account a = NewAccount();
  Seed(a.sub);
  Running& r = Start(a, [](Running& r, Options&) {
    r.doubles->walkPlan.push_back([](const contextx::Context&) { return errx::Error::New("walk failed"); });
  });
  ASSERT_TRUE(Eventually([&] { return lines->Count("Error initSync", {"walk failed"}) == 1; }, false));
  auto remaining = [&] {
    std::vector<int64_t> out;
    while (notes->Len() > 0) {
      auto it = notes->Recv();
      const auto* s = it ? std::get_if<notify::SyncStatus>(&it->Payload) : nullptr;
      if (s && s->Flag == notify::SyncStatusRemainingItems) out.push_back(s->Current);
    }
    return out;
  };
  (void)remaining();
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    lines->WaitChange(50ms);
  }
  std::vector<int64_t> early;
  ASSERT_TRUE(Eventually([&] {
    for (int64_t n : remaining()) early.push_back(n);
    return !early.empty();
  }, false));
  for (int64_t n : early) EXPECT_GE(n, 1) << "reported with the first sync still to do";
  EXPECT_EQ(r.doubles->eopts.DecisionQueue->Length(), 0);

  // The walk is tried again and works; once everything is carried out the
  // count comes down to nothing.
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
  bool zero = false;
  ASSERT_TRUE(Eventually([&] {
    for (int64_t n : remaining()) zero = zero || n == 0;
    return zero;
  }));
}

// A check that fails is logged and checked again at once, until it works.
TEST_F(Session, FailedChangeCheckIsQueuedAgain) {
  Account a = NewAccount();
  Seed(a.sub);
  Running& r = Start(a);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
  // The faults first: a remote check already under way may see the new file
  // and have the folder checked before this test goes on.
  {
    std::lock_guard<std::mutex> l(r.db->mu);
    r.db->failures["/home/docs"] = 2;
  }
  ASSERT_FALSE(Srv()->PutFile("/home/docs/new.txt", "n", std::nullopt, a.sub));
  ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths().count("/home/docs/new.txt") == 1; }));
  // Whichever check read the folder (its own, or one of "/" still running).
  EXPECT_EQ(lines->Count("Error checking changes", {"store read fault"}), 2u);
  EXPECT_EQ(lines->Count("Error reinjecting fail checked change"), 0u);
}

// A fault in either loop is logged and the loop runs again with its state:
// a fault in the initial sync is retried like a failure; the watcher goes on
// handing out the other decisions.
TEST_F(Session, LoopsRestartAfterAFault) {
  Account a = NewAccount();
  std::set<std::string> want = Seed(a.sub);
  Running& r = Start(a, [](Running& r, Options&) {
    r.doubles->walkPlan.push_back([](const contextx::Context&) -> errx::Error { throw std::runtime_error("walk fault"); });
    r.doubles->throwOn.insert("/home/top.txt");
  });
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
  EXPECT_EQ(lines->Count("User watcher crashed! Restarting", {"\"error\":\"walk fault\""}), 1u);
  ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths() == want; }));
  EXPECT_EQ(lines->Count("Decision watcher crashed! Restarting", {"executor fault on /home/top.txt"}), 1u);
  EXPECT_EQ(lines->Count("Stopping decision watcher"), 0u) << "a restart is not a stop";
  ASSERT_TRUE(Stop(r));
  EXPECT_EQ(lines->Count("Stopping decision watcher"), 1u);
  EXPECT_EQ(lines->Count("Stopping watching user"), 1u);
}

// Stopping while the initial sync is busy (walking, or waiting for the
// remote tree) ends the session promptly with every task ended and without
// error lines.
TEST_F(Session, StopDuringALongInitialSync) {
  struct Case {
    const char* name;
    bool blockWalk;
    const char* waitFor;
  };
  for (const Case& c : {Case{"walk", true, "Starting walking the local filesystem to update db data"},
                        Case{"remote tree", false, "Doing initial sync"}}) {
    SCOPED_TRACE(c.name);
    Account a = NewAccount();
    Seed(a.sub);
    size_t seen = lines->Count(c.waitFor);
    Running& r = Start(a, [&](Running& r, Options&) {
      if (c.blockWalk) {
        r.doubles->walkPlan.push_back([](const contextx::Context& ctx) {
          ctx.Done().Wait();
          return ctx.Err();
        });
      }
    });
    // The clock stays put: the remote tree is never fetched.
    ASSERT_TRUE(Eventually([&] { return lines->Count(c.waitFor) > seen; }, false));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Stop(r));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    std::lock_guard<std::mutex> l(r.doubles->mu);
    EXPECT_EQ(r.doubles->poolsEnded.size(), 3u);
    EXPECT_EQ(r.db->closes.load(), 1);
  }
  EXPECT_EQ(lines->Count("Error initSync"), 0u);
  EXPECT_EQ(lines->Count("Stopping watching user"), 2u);
  for (auto& line : lines->All()) EXPECT_EQ(line.find("\tERROR\t"), std::string::npos) << line;
}

// Each start-up failure ends the session with its message, nothing left
// running, the sync root disconnected once connected and the store closed
// once opened.
TEST_F(Session, StartUpFailures) {
  Account a = NewAccount();
  const errx::Error injected = errx::Error::New("injected");
  struct Case {
    const char* message;
    std::function<void(Running&, Options&)> inject;
    bool comUp, storeOpen, remoteStarted, connected;
  };
  auto failCo = [&](Running&, Options& o) { o.platform.CoInitializeEx = [&](uint32_t) { return injected; }; };
  auto failStorage = [&](Running&, Options& o) {
    o.platform.CreateUserCloudProvider = [&](std::string_view, std::string_view) { return injected; };
  };
  auto failStore = [&](Running&, Options& o) {
    o.platform.OpenStore = [&](const std::string&, const std::string&) -> errx::Result<std::shared_ptr<userdb::DB>> {
      return injected;
    };
  };
  auto failRegister = [&](Running&, Options& o) { o.platform.RegisterSyncRoot = [&](std::string_view) { return injected; }; };
  auto failConnect = [&](Running&, Options& o) {
    o.platform.ConnectSyncRoot = [&](std::string_view, const cfapi::CfCallbackRegistration&)
        -> errx::Result<cfapi::CfConnectionKey> { return injected; };
  };
  auto failDiscover = [&](Running& r, Options&) { r.doubles->discoverErr = injected; };
  const std::vector<Case> cases = {
      {"Error initialising ole", failCo, false, false, false, false},
      {"Error creating user storage", failStorage, true, false, false, false},
      {"Error opening database", failStore, true, false, false, false},
      {"Error registering sync root", failRegister, true, true, true, false},
      {"Error connecting sync root", failConnect, true, true, true, false},
      {"Error starting discover module", failDiscover, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::atomic<int> uninit{0}, disconnects{0};
    size_t remoteStops = lines->Count("Stopping remote fs");
    Running& r = Start(a, [&](Running& r, Options& o) {
      o.platform.CoUninitialize = [&] { ++uninit; };
      o.platform.DisconnectSyncRoot = [&](cfapi::CfConnectionKey key, const logx::Logger& l, std::string_view sub) {
        ++disconnects;
        windowsx::disconnectSyncRoot(key, l, sub);
      };
      c.inject(r, o);
    });
    ASSERT_TRUE(r.wg.WaitFor(60s)) << "the start-up task ended";
    r.cancel();
    r.cancel = nullptr;
    EXPECT_EQ(lines->Count(c.message, {"\"error\":\"injected\""}), 1u);
    EXPECT_EQ(uninit.load(), c.comUp ? 1 : 0);
    EXPECT_EQ(r.db ? r.db->closes.load() : 0, c.storeOpen ? 1 : 0);
    EXPECT_EQ(lines->Count("Stopping remote fs") - remoteStops, c.remoteStarted ? 1u : 0u)
        << "the components' tasks ended before the session did";
    EXPECT_EQ(disconnects.load(), c.connected ? 1 : 0);
    {
      std::lock_guard<std::mutex> l(r.doubles->mu);
      EXPECT_TRUE(r.doubles->pools.empty());
    }
    // Nothing holds the root: it connects again.
    if (c.connected) {
      auto k = cfapi::CfConnectSyncRoot(UserPath(a.sub), {}, nullptr, cfapi::CF_CONNECT_FLAG_NONE);
      ASSERT_TRUE(k.ok()) << k.error().Text();
      EXPECT_FALSE(cfapi::CfDisconnectSyncRoot(*k));
    }
  }
  EXPECT_EQ(lines->Count("Watching user"), cases.size());
  EXPECT_EQ(lines->Count("Starting decision watcher"), 0u);
}

// An account whose store file is damaged (here cut short) is refused at
// opening with an error the interface shows; the other account in the same
// process syncs.
TEST_F(Session, DamagedStoreStopsOnlyItsAccount) {
  Account a = NewAccount(), b = NewAccount();
  Seed(a.sub);
  ASSERT_FALSE(Srv()->PutFile("/home/only-b.txt", "b", std::nullopt, b.sub));
  {
    fs::create_directories(UserPath(a.sub));
    auto db = userdb::NewUserDB(a.sub, UserPath(a.sub));
    ASSERT_TRUE(db.ok()) << db.error().Text();
    for (int i = 0; i < 200; ++i) {
      userdb::FileSystemItem f;
      f.Name = "f" + std::to_string(i) + std::string(100, 'x');
      ASSERT_FALSE((*db)->CreateFileSystemItem("/" + f.Name, f));
    }
    (*db)->Close();
    fs::resize_file(UserPath(a.sub) + ".db", 8 << 10);
  }
  Running& ra = Start(a);
  Running& rb = Start(b);
  ASSERT_TRUE(ra.wg.WaitFor(60s)) << "the damaged account's session ended";
  EXPECT_EQ(lines->Count("Error opening database", {a.sub, "cut short"}), 1u);
  ASSERT_EQ(SyncErrors(a.sub).size(), 1u);
  EXPECT_NE(SyncErrors(a.sub)[0].find("cut short"), std::string::npos) << SyncErrors(a.sub)[0];
  ASSERT_TRUE(Eventually([&] {
    return rb.doubles->HandledPaths() == std::set<std::string>{"/home", "/home/only-b.txt", "/shares", "/trash"};
  }));
  // The decisions of the first sync may all be handled before it logs its end.
  EXPECT_TRUE(Eventually([&] { return lines->Count("Initial sync done", {b.sub}) == 1u; }, false));
  EXPECT_TRUE(SyncErrors(b.sub).empty());
  ASSERT_TRUE(Stop(rb));
}

// A store that answers as damaged while the account syncs (LMDB's
// MDB_CORRUPTED) stops the account with an error the interface shows, once:
// trying again cannot help, so neither the initial sync nor a change check
// is retried.
TEST_F(Session, StoreDamagedWhileSyncingStopsTheAccount) {
  struct Case {
    const char* name;
    bool fromStart;  // damaged before the initial sync, else after it
  };
  for (const Case& c : {Case{"initial sync", true}, Case{"change check", false}}) {
    SCOPED_TRACE(c.name);
    Account a = NewAccount();
    Seed(a.sub);
    Running& r = Start(a, [&](Running& r, Options&) { r.storeDamaged = c.fromStart; });
    if (!c.fromStart) {
      ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done", {a.sub}) == 1; }));
      ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths().count("/home/top.txt") == 1; }));
      r.storeDamaged = true;
      ASSERT_FALSE(Srv()->PutFile("/home/docs/new.txt", "n", std::nullopt, a.sub));
    }
    ASSERT_TRUE(Eventually([&] { return r.wg.WaitFor(10ms); })) << "the session stopped by itself";
    r.cancel = nullptr;
    EXPECT_EQ(lines->Count("Error the item store is damaged", {a.sub, "MDB_CORRUPTED"}), 1u);
    EXPECT_EQ(lines->Count("Error checking changes", {a.sub}), 0u);
    EXPECT_EQ(lines->Count("Error initSync", {a.sub}), 0u);
    EXPECT_EQ(lines->Count("Initial sync done", {a.sub}), c.fromStart ? 0u : 1u);
    EXPECT_EQ(lines->Count("Stopping watching user", {a.sub}), 1u);
    EXPECT_EQ(r.db->closes.load(), 1);
    ASSERT_EQ(SyncErrors(a.sub).size(), 1u);
    EXPECT_NE(SyncErrors(a.sub)[0].find("damaged"), std::string::npos) << SyncErrors(a.sub)[0];
  }
}

// Search indexing is optional: its failure is a warning and the account
// syncs all the same.
TEST_F(Session, IndexingFailureIsOnlyAWarning) {
  Account a = NewAccount();
  std::set<std::string> want = Seed(a.sub);
  Running& r = Start(a, [](Running&, Options& o) {
    o.platform.SetRootAsIndexed = [](std::string_view) { return errx::Error::New("search service disabled"); };
  });
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
  ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths() == want; }));
  EXPECT_EQ(lines->Count("Error setting root as indexed", {"\tWARN\t", "search service disabled"}), 1u);
  ASSERT_TRUE(Stop(r));
  for (auto& line : lines->All()) EXPECT_EQ(line.find("\tERROR\t"), std::string::npos) << line;
}

// A decision that waits for the decision store while the session stops is
// given up with the session's cancellation: that is no error (it was logged
// as one, and failed the test above now and then on a busy machine).
TEST_F(Session, StoppingWhileADecisionWaitsForTheStoreLogsNoError) {
  Account a = NewAccount();
  std::set<std::string> want = Seed(a.sub);
  Running& r = Start(a);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
  ASSERT_TRUE(Eventually([&] { return r.doubles->HandledPaths() == want; }));
  std::shared_ptr<decision_storage::Handle> store;
  {
    std::lock_guard<std::mutex> l(r.doubles->mu);
    store = r.doubles->eopts.DecisionQueue;
  }
  // A remote change: its check hands a decision to the store, and waits.
  auto release = decision_storage::HoldLockForTest(*store);
  const size_t before = lines->Count("Adding decision to the queue");
  ASSERT_FALSE(Srv()->PutFile("/home/late.txt", "late", std::nullopt, a.sub));
  ASSERT_TRUE(Eventually([&] { return lines->Count("Adding decision to the queue") > before; }));
  ASSERT_TRUE(Stop(r));
  release();
  EXPECT_EQ(lines->Count("Error adding decision to the queue", {"\tDEBUG\t", "context canceled"}), 1u);
  for (auto& line : lines->All()) EXPECT_EQ(line.find("\tERROR\t"), std::string::npos) << line;
}

// Two accounts side by side in one process, each in its own folder.
TEST_F(Session, TwoAccountsSideBySide) {
  Account a = NewAccount(), b = NewAccount();
  std::set<std::string> wantA = Seed(a.sub);
  ASSERT_FALSE(Srv()->PutFile("/home/only-b.txt", "b", std::nullopt, b.sub));
  Running& ra = Start(a);
  Running& rb = Start(b);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 2; }));
  ASSERT_TRUE(Eventually([&] { return ra.doubles->HandledPaths() == wantA; }));
  ASSERT_TRUE(Eventually([&] {
    return rb.doubles->HandledPaths() == std::set<std::string>{"/home", "/home/only-b.txt", "/shares", "/trash"};
  }));
  EXPECT_NE(UserPath(a.sub), UserPath(b.sub));
  for (auto* r : {&ra, &rb}) {
    std::lock_guard<std::mutex> l(r->doubles->mu);
    EXPECT_EQ(r->doubles->dopts.PathX->GetUserPath(), UserPath(r->account.sub));
  }
  EXPECT_EQ(lines->Count("Initial sync done", {a.sub}), 1u);
  EXPECT_EQ(lines->Count("Initial sync done", {b.sub}), 1u);
  ASSERT_TRUE(Stop(ra));
  // The other one carries on.
  ASSERT_FALSE(Srv()->PutFile("/home/later.txt", "l", std::nullopt, b.sub));
  ASSERT_TRUE(Eventually([&] { return rb.doubles->HandledPaths().count("/home/later.txt") == 1; }));
  ASSERT_TRUE(Stop(rb));
}

// ---- renames ----

// A running session whose account holds synchronised placeholders, on disk
// and in the store: /home/docs/a.txt, /home/docs/sub/b.txt, /home/top.txt and
// two shares' folders. They are renamed with rename(2), as any program does.
class Renames : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    if (IsSkipped()) return;
    account = NewAccount();
    Seed(account.sub);
    ASSERT_FALSE(Srv()->PutFile("/home/docs/sub/b.txt", "bee", std::nullopt, account.sub));
    r = &Start(account);
    ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") == 1; }));
    userPath = UserPath(account.sub);
    if (!r->db->GetFileSystemItem("/").ok()) Record("/", true, 0);
    for (const char* d : {"/home", "/home/docs", "/home/docs/sub", "/shares", "/shares/teamA", "/shares/teamB"}) {
      Placeholder(d, true, 0);
    }
    Placeholder("/home/docs/a.txt", false, 1);
    Placeholder("/home/docs/sub/b.txt", false, 3);
    Placeholder("/home/top.txt", false, 3);
    Placeholder("/shares/teamA/s.txt", false, 1);
    Srv()->ClearRequests();
  }

  // A dehydrated placeholder marked in sync, and its synchronised record.
  void Placeholder(const std::string& rp, bool dir, int64_t size) {
    std::vector<cfapi::CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = std::string(tools::BaseRPath(rp));
    e[0].FsMetadata.FileSize = size;
    e[0].FsMetadata.BasicInfo.FileAttributes = dir ? cfapi::kAttrDirectory : 0;
    e[0].FileIdentity.assign(rp.begin(), rp.end());
    e[0].Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    auto res = cfapi::CfCreatePlaceholders(userPath + std::string(tools::ParentRPath(rp)), e, cfapi::CF_CREATE_FLAG_NONE);
    ASSERT_FALSE(res.Err) << rp << ": " << res.Err.Text();
    Record(rp, dir, size);
  }
  void Record(const std::string& rp, bool dir, int64_t size) {
    userdb::FileSystemItem it;
    it.Name = rp == "/" ? "" : std::string(tools::BaseRPath(rp));
    it.Dir = dir;
    it.Size = size;
    it.Etag = "etag";
    it.Commited = fsync::CommitedYes;
    ASSERT_FALSE(r->db->CreateFileSystemItem(rp, it)) << rp;
  }

  std::string Os(const std::string& rp) { return userPath + rp; }
  std::string Content(const std::string& remote) {
    auto c = Srv()->ReadFile(remote, account.sub);
    return c.ok() ? *c : "(" + c.error().Text() + ")";
  }
  bool OnDisk(const std::string& rp) { return fs::exists(fs::symlink_status(Os(rp))); }
  std::optional<userdb::FileSystemItem> Stored(const std::string& rp) {
    auto it = r->db->GetFileSystemItem(rp);
    if (!it.ok()) return std::nullopt;
    return *it;
  }
  // The requests of the files API that change something.
  std::vector<testserver::RequestRecord> Changes() {
    std::vector<testserver::RequestRecord> out;
    for (auto& q : Srv()->Requests()) {
      if (q.method != "GET" && q.method != "HEAD") out.push_back(q);
    }
    return out;
  }
  // Waits (in real time; the clock stays put) until the item is back where
  // it was, and the session is done with it.
  bool Undone(const std::string& from, const std::string& to) {
    return Eventually([&] { return OnDisk(from) && !OnDisk(to) && Holds() == 0; }, false);
  }
  // Pauses of discovery not yet ended.
  int Holds() {
    std::lock_guard<std::mutex> l(r->doubles->mu);
    return r->doubles->pauses - r->doubles->starts;
  }

  Account account;
  Running* r = nullptr;
  std::string userPath;
};

TEST_F(Renames, OnlineMovesAndRenamesAreOneServerMove) {
  // A placeholder moved to another folder, by the shell's mv.
  const std::string cmd = "mv '" + Os("/home/docs/a.txt") + "' '" + Os("/home/a.txt") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return lines->Count("Item moved", {"\"dst_relative_path\":\"/home/a.txt\""}) == 1; },
                         false));
  ASSERT_TRUE(Eventually([&] { return Holds() == 0; }, false));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].method, "PATCH");
  EXPECT_EQ(changes[0].path, "/home/docs/a.txt");
  EXPECT_NE(changes[0].body.find("\"/home\""), std::string::npos) << changes[0].body;
  EXPECT_EQ(Content("/home/a.txt"), "a") << "the content moved with it";
  EXPECT_FALSE(Srv()->Stat("/home/docs/a.txt", account.sub));
  EXPECT_FALSE(Stored("/home/docs/a.txt"));
  ASSERT_TRUE(Stored("/home/a.txt"));
  EXPECT_EQ(Stored("/home/a.txt")->Commited, fsync::CommitedYes);
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Os("/home/a.txt"));
    ASSERT_TRUE(h.ok());
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
    EXPECT_EQ(info->OnDiskDataSize, 0) << "still dehydrated: nothing was downloaded";
  }

  // A folder renamed in place: one move, its content follows in the store.
  Srv()->ClearRequests();
  fs::rename(Os("/home/docs"), Os("/home/Docs"));
  ASSERT_TRUE(Eventually([&] { return lines->Count("Item moved", {"\"dst_relative_path\":\"/home/Docs\""}) == 1; },
                         false));
  ASSERT_TRUE(Eventually([&] { return Holds() == 0; }, false));
  changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].method, "PATCH");
  EXPECT_EQ(changes[0].path, "/home/docs");
  EXPECT_EQ(Content("/home/Docs/sub/b.txt"), "bee");
  EXPECT_TRUE(Stored("/home/Docs/sub/b.txt"));
  EXPECT_FALSE(Stored("/home/docs"));

  std::lock_guard<std::mutex> l(r->doubles->mu);
  EXPECT_EQ(r->doubles->pauses, 2) << "discovery held around each rename";
  EXPECT_EQ(lines->Count("Error moving file on the server"), 0u);
}

// The executor sets a conflict copy aside by renaming it: the platform's
// notice for that rename is not a user's move and never reaches the service.
TEST_F(Renames, TheExecutorsOwnRenameStaysLocal) {
  decision::Opts eopts;
  {
    std::lock_guard<std::mutex> l(r->doubles->mu);
    eopts = r->doubles->eopts;
  }
  ASSERT_TRUE(eopts.OwnRename && eopts.OwnRenameFailed);
  const std::string copy = "/home/top (Local Conflict).txt";
  eopts.OwnRename("/home/top.txt", copy);
  fs::rename(Os("/home/top.txt"), Os(copy));
  // A user's move after it: once that one is carried out, the callbacks of
  // the first have been handled.
  fs::rename(Os("/home/docs/a.txt"), Os("/home/a.txt"));
  ASSERT_TRUE(Eventually([&] { return lines->Count("Item moved", {"\"dst_relative_path\":\"/home/a.txt\""}) == 1; },
                         false));
  ASSERT_TRUE(Eventually([&] { return Holds() == 0; }, false));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "/home/docs/a.txt");
  EXPECT_TRUE(OnDisk(copy)) << "left where the executor put it";
  EXPECT_FALSE(OnDisk("/home/top.txt"));
  EXPECT_EQ(Content("/home/top.txt"), "top");
  EXPECT_EQ(lines->Count("Item moved"), 1u);

  // One that failed is forgotten: the same rename made by a user later is
  // a move.
  eopts.OwnRename("/home/docs/sub/b.txt", "/home/b.txt");
  eopts.OwnRenameFailed("/home/docs/sub/b.txt", "/home/b.txt");
  fs::rename(Os("/home/docs/sub/b.txt"), Os("/home/b.txt"));
  ASSERT_TRUE(Eventually([&] { return lines->Count("Item moved", {"\"dst_relative_path\":\"/home/b.txt\""}) == 1; },
                         false));
  EXPECT_EQ(Content("/home/b.txt"), "bee");
}

TEST_F(Renames, MovesAcrossSharesAreRefusedAndUndone) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"/shares/teamA/s.txt", "/home/s.txt"},          // out of a share
      {"/home/top.txt", "/shares/teamA/top.txt"},      // into a share
      {"/shares/teamA/s.txt", "/shares/teamB/s.txt"},  // between shares
      {"/shares/teamA", "/shares/teamC"},              // a share itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    fs::rename(Os(c.from), Os(c.to));
    EXPECT_TRUE(Undone(c.from, c.to));
    EXPECT_TRUE(Stored(c.from));
  }
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(lines->Count("Item moved"), 0u);
}

TEST_F(Renames, AServerFailureUndoesTheRename) {
  Srv()->SetFaults({.error_next = 1, .only_method = "PATCH"});
  fs::rename(Os("/home/top.txt"), Os("/home/docs/top.txt"));
  ASSERT_TRUE(Undone("/home/top.txt", "/home/docs/top.txt"));
  EXPECT_EQ(lines->Count("Error moving file on the server", {"\"src_relative_path\":\"/home/top.txt\""}), 1u);
  // Nothing lost on either side.
  EXPECT_EQ(Content("/home/top.txt"), "top");
  EXPECT_FALSE(Srv()->Stat("/home/docs/top.txt", account.sub));
  ASSERT_TRUE(Stored("/home/top.txt"));
  EXPECT_EQ(Stored("/home/top.txt")->Commited, fsync::CommitedYes);
  EXPECT_FALSE(Stored("/home/docs/top.txt"));
  std::lock_guard<std::mutex> l(r->doubles->mu);
  EXPECT_EQ(r->doubles->pauses, 1);
}

TEST_F(Renames, OfflineOnlyAFullyLocalTreeMovesInsideHome) {
  // The service fails and the remote tree cache notices at its next look.
  Srv()->SetFaults({.error_rate = 1.0});
  // Two failed looks in a row: the cache's checks run one after another, so
  // the first has ended (and marked it offline) once the second has failed.
  for (int look = 0; look < 2; ++look) {
    size_t checks = lines->Count("Error fetching item");
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return lines->Count("Error fetching item") > checks; }, false));
  }

  // Not all of it on disk: back where it was, without a word.
  {
    std::lock_guard<std::mutex> l(r->doubles->mu);
    r->doubles->treeHydrated = hydration::ErrTreeNotFullyHydrated();
  }
  fs::rename(Os("/home/docs"), Os("/home/moved"));
  ASSERT_TRUE(Undone("/home/docs", "/home/moved"));
  // Out of a share: refused whatever is on disk.
  {
    std::lock_guard<std::mutex> l(r->doubles->mu);
    r->doubles->treeHydrated = {};
  }
  fs::rename(Os("/shares/teamA/s.txt"), Os("/shares/teamA/t.txt"));
  ASSERT_TRUE(Undone("/shares/teamA/s.txt", "/shares/teamA/t.txt"));
  EXPECT_EQ(lines->Count("Error moving file on the server") + lines->Count("Error moving file locally"), 0u);

  // All on disk: it moves, and the old records wait for their remote removal.
  fs::rename(Os("/home/docs"), Os("/home/moved"));
  ASSERT_TRUE(Eventually([&] { return lines->Count("Item moved", {"\"dst_relative_path\":\"/home/moved\""}) == 1; },
                         false));
  EXPECT_TRUE(OnDisk("/home/moved/sub/b.txt"));
  EXPECT_EQ(Stored("/home/docs")->Commited, fsync::CommitedAwaitingRemoteDeletion);
  EXPECT_EQ(Stored("/home/docs/sub/b.txt")->Commited, fsync::CommitedAwaitingRemoteDeletion);
  EXPECT_TRUE(Changes().empty()) << "nothing sent while offline";
  Srv()->SetFaults({});
}

}  // namespace
}  // namespace user

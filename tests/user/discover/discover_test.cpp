// Local change discovery over real inotify, real files, a real item store
// and the cloud-files stand-in; its batching delays run on a fake clock,
// which the tests move once the watcher's events have reached discovery.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "user/discover/discover.h"
#include "user/testing.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/platform.h"
#include "x/windowsx/cfapi/standin.h"

namespace discover {
namespace {

namespace fs = std::filesystem;
namespace fsync = ::vantry::fsync;
using namespace std::chrono_literals;

// Log lines, searchable by message.
class Lines : public logx::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  size_t Count(std::string_view msg, std::string_view with = {}) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& s : lines_) {
      n += s.find("\t" + std::string(msg) + "\t") != std::string::npos && s.find(with) != std::string::npos;
    }
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (auto& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything that went into one of the session's path queues.
class Sink {
 public:
  explicit Sink(std::shared_ptr<PathQueue> q) : q_(std::move(q)) {
    reader_ = std::thread([this] {
      while (auto it = q_->Recv(stop_.first)) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.insert(it->s);
        cv_.notify_all();
      }
    });
  }
  ~Sink() {
    stop_.second();
    reader_.join();
  }
  std::set<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  bool WaitFor(const std::string& p) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return seen_.count(p) > 0; });
  }

 private:
  std::shared_ptr<PathQueue> q_;
  std::pair<contextx::Context, contextx::CancelFunc> stop_ = contextx::WithCancel(contextx::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
  std::thread reader_;
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VANTRY_CFAPI_TEST_DIR");
    std::string parent = base ? base : ::testing::TempDir();
    std::string why;
    if (!cfapi::standin::Supported(parent, &why)) GTEST_SKIP() << why;
    char tmpl[PATH_MAX];
    std::snprintf(tmpl, sizeof tmpl, "%s/vantry-discover-XXXXXX", parent.c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = fs::canonical(tmpl).string();
    root = top + "/account";
    fs::create_directories(root);
    cfapi::CfSyncRegistration reg;
    reg.ProviderName = "discover-test";
    reg.ProviderVersion = "1";
    cfapi::CfSyncPolicies pol;
    pol.Hydration.Primary = cfapi::CF_HYDRATION_POLICY_FULL;
    pol.Population.Primary = cfapi::CF_POPULATION_POLICY_ALWAYS_FULL;
    pol.InSync = cfapi::CF_INSYNC_POLICY_TRACK_ALL;
    ASSERT_FALSE(cfapi::CfRegisterSyncRoot(root, reg, pol, cfapi::CF_REGISTER_FLAG_NONE));

    lines = std::make_shared<Lines>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {lines};
    log = logx::Logger(cfg);
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    auto db = userdb::NewUserDB(sub, root, userdb::Options{.log = log});
    ASSERT_TRUE(db.ok()) << db.error().Text();
    store = *db;
    paths = pathx::New(log, [](std::string_view) -> errx::Result<api::FolderChild> {
      return errx::Error::New("no share");
    }, root, sub);
    shell::Options so;
    so.clock = &shellClock;  // never moved: statuses are the updater's own business
    shellUpdater = shell::New(ctx, wg, log, paths, sub, so);
    paths->SetShell(shellUpdater);
    lfs = localfs::New(ctx, store, log, paths, sub);
    checks = std::make_shared<PathQueue>(ctx);
    hydrationChecks = std::make_shared<PathQueue>(ctx);
    checked = std::make_unique<Sink>(checks);
    hydrated = std::make_unique<Sink>(hydrationChecks);
  }

  void TearDown() override {
    if (cancel) {
      cancel();
      EXPECT_TRUE(wg.WaitFor(30s)) << "discovery did not stop";
    }
    checked.reset();
    hydrated.reset();
    if (store) store->Close();
    if (HasFailure()) std::cerr << lines->All();
    if (!top.empty()) fs::remove_all(top);
  }

  Opts Options() {
    Opts o;
    o.DB = store;
    o.Lfs = lfs;
    o.Logger = log;
    o.PathX = paths;
    o.Sub = sub;
    o.HydrationChecks = hydrationChecks;
    o.CheckChangesQueue = checks;
    o.Shell = shellUpdater;
    o.Clock = &clock;
    o.Status = [this](uint64_t cur, uint64_t total) {
      std::lock_guard<std::mutex> l(mu);
      progress.emplace_back(cur, total);
    };
    o.Trace = [this](std::string_view stage, const windowsx::FSEvent& ev) {
      std::lock_guard<std::mutex> l(mu);
      traced[std::string(stage)].push_back(ev);
      cv.notify_all();
    };
    return o;
  }

  void Start(Opts o) {
    auto h = New(ctx, wg, std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().Text();
    disc = *h;
  }
  void Start() { Start(Options()); }

  bool Traced(const std::string& stage, const std::string& path, windowsx::NotifyOp op) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] {
      for (auto& e : traced[stage]) {
        if (e.Name == path && e.Op == op) return true;
      }
      return false;
    });
  }

  // Lets every event up to (and with) `last` through the event queue and
  // one batch, and waits until the batch has been applied.
  void Settle(const std::string& path, windowsx::NotifyOp op) {
    ASSERT_TRUE(Traced("queued", path, op)) << windowsx::String(op) << " " << path << " never queued";
    clock.Advance(kEventDelay);
    ASSERT_TRUE(Traced("batched", path, op)) << path << " never batched";
    clock.Advance(kEventDelay);
    ASSERT_TRUE(Traced("applied", path, op)) << path << " never applied";
  }

  std::string Os(const std::string& rp) { return root + rp; }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  userdb::FileSystemItem Record(const std::string& rp) {
    auto r = store->GetFileSystemItem(rp);
    EXPECT_TRUE(r.ok()) << rp << ": " << r.error().Text();
    return r.ok() ? *r : userdb::FileSystemItem{};
  }
  bool Known(const std::string& rp) { return store->GetFileSystemItem(rp).ok(); }

  // A record as the executor leaves a synchronised entry.
  void Synced(const std::string& rp, bool dir, const std::string& etag = "etag") {
    userdb::FileSystemItem it;
    it.Name = std::string(tools::BaseRPath(rp));
    it.Dir = dir;
    it.Etag = etag;
    it.Commited = fsync::CommitedYes;
    if (!dir) {
      it.Size = fs::file_size(Os(rp));
      it.SetModifiedAt(std::chrono::time_point_cast<dbtools::WallTime::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(Os(rp)))));
    }
    ASSERT_FALSE(store->CreateFileSystemItem(rp, it)) << rp;
  }

  const std::string sub = "00000000-0000-4000-8000-00000000d15c";
  std::string top, root;
  std::shared_ptr<Lines> lines;
  logx::Logger log;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  syncx::FakeClock clock, shellClock;
  std::shared_ptr<userdb::DB> store;
  std::shared_ptr<pathx::Handle> paths;
  std::shared_ptr<shell::Handle> shellUpdater;
  std::shared_ptr<localfs::LocalFS> lfs;
  std::shared_ptr<PathQueue> checks, hydrationChecks;
  std::unique_ptr<Sink> checked, hydrated;
  std::shared_ptr<Handle> disc;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<windowsx::FSEvent>> traced;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// ---- walks ----

TEST_F(Discovery, WalkBringsTheStoreInLineWithTheDisk) {
  fs::create_directories(Os("/home/kept/inner"));
  fs::create_directories(Os("/home/new/deeper"));
  Write(Os("/home/kept/same.txt"), "same");
  Write(Os("/home/kept/changed.txt"), "before");
  Write(Os("/home/new/deeper/f.txt"), "f");
  Write(Os("/home/kept/Case.txt"), "c");
  fs::create_symlink("/etc/passwd", Os("/home/kept/link"));
  ASSERT_EQ(mkfifo(Os("/home/kept/fifo").c_str(), 0600), 0);
  Synced("/home", true);
  Synced("/home/kept", true);
  Synced("/home/kept/inner", true);
  Synced("/home/kept/same.txt", false);
  Synced("/home/kept/changed.txt", false);
  Write(Os("/home/kept/changed.txt"), "after, and longer");
  Write(Os("/home/kept/case.txt"), "c");  // stored under one case ...
  Synced("/home/kept/case.txt", false);
  fs::remove(Os("/home/kept/case.txt"));  // ... on disk under another
  Write(Os("/home/kept/gone.txt"), "g");
  Synced("/home/kept/gone.txt", false);
  fs::remove(Os("/home/kept/gone.txt"));
  Start();

  ASSERT_FALSE(disc->Walk(ctx, "/"));

  struct want {
    const char* path;
    bool dir;
    fsync::CommitedFlag commited;
  };
  for (const want& w : std::initializer_list<want>{
           {"/home", true, fsync::CommitedYes},
           {"/home/kept", true, fsync::CommitedYes},
           {"/home/kept/inner", true, fsync::CommitedYes},
           {"/home/kept/same.txt", false, fsync::CommitedYes},
           {"/home/kept/changed.txt", false, fsync::CommitedNo},
           {"/home/kept/Case.txt", false, fsync::CommitedNo},
           {"/home/kept/case.txt", false, fsync::CommitedAwaitingRemoteDeletion},
           {"/home/kept/gone.txt", false, fsync::CommitedAwaitingRemoteDeletion},
           {"/home/new", true, fsync::CommitedNo},
           {"/home/new/deeper", true, fsync::CommitedNo},
           {"/home/new/deeper/f.txt", false, fsync::CommitedNo},
       }) {
    SCOPED_TRACE(w.path);
    auto r = Record(w.path);
    EXPECT_EQ(r.Dir, w.dir);
    EXPECT_EQ(r.Commited, w.commited);
    EXPECT_EQ(r.Name, tools::BaseRPath(w.path));
  }
  EXPECT_EQ(Record("/home/kept/changed.txt").Size, std::string("after, and longer").size());
  EXPECT_EQ(Record("/").Commited, fsync::CommitedYes);
  // Links and pipes are never followed nor recorded.
  EXPECT_FALSE(Known("/home/kept/link"));
  EXPECT_FALSE(Known("/home/kept/fifo"));

  // Synchronised items are placeholders marked in sync; new ones are left alone.
  for (const char* p : {"/home/kept/same.txt", "/home/kept", "/home/kept/inner"}) {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Os(p));
    ASSERT_TRUE(h.ok()) << p;
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    ASSERT_TRUE(info.ok()) << p << ": " << info.error().Text();
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC) << p;
  }
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Os("/home/new/deeper/f.txt"));
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(cfapi::CfGetPlaceholderInfo(*h).error().Is(cfapi::ErrNotACloudFile()));
  }
  // Known files are queued for a hydration check, new ones are not.
  ASSERT_TRUE(hydrated->WaitFor("/home/kept/changed.txt"));
  ASSERT_TRUE(hydrated->WaitFor("/home/kept/same.txt"));
  EXPECT_EQ(hydrated->Seen().count("/home/new/deeper/f.txt"), 0u);

  // Progress counts folders: every one requested was treated.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_EQ(progress.back().second, 6u);  // /, /home, kept, inner, new, deeper
}

// The paths opened for their placeholder state while one is in scope: the
// platform's own table, recording.
class OpenedForInfo {
 public:
  OpenedForInfo() : table_(cfapi::platform::DefaultTable()) {
    table_.OpenFileForInfo = [](cfapi::platform::PCWSTR p, cfapi::platform::HANDLE* h) {
      std::string path;
      for (const char16_t* c = p; *c; ++c) path.push_back(char(*c));  // ASCII names only
      {
        std::lock_guard<std::mutex> l(mu_);
        paths_.insert(std::move(path));
      }
      return cfapi::platform::DefaultTable().OpenFileForInfo(p, h);
    };
    std::lock_guard<std::mutex> l(mu_);
    paths_.clear();
    prev_ = cfapi::platform::SetTableForTesting(&table_);
  }
  ~OpenedForInfo() { cfapi::platform::SetTableForTesting(prev_); }
  std::set<std::string> Paths() {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  cfapi::platform::Functions table_;
  const cfapi::platform::Functions* prev_ = nullptr;
  static inline std::mutex mu_;
  static inline std::set<std::string> paths_;
};

TEST_F(Discovery, WalkOpensOnlyThePlaceholdersItsListingShowsOutOfSync) {
  fs::create_directories(Os("/home/docs"));
  for (const char* f : {"/home/docs/in.txt", "/home/docs/out.txt"}) Write(Os(f), f);
  for (const char* d : {"/home", "/home/docs"}) Synced(d, true);
  for (const char* f : {"/home/docs/in.txt", "/home/docs/out.txt"}) Synced(f, false);
  Start();
  ASSERT_FALSE(disc->Walk(ctx, "/"));  // every synchronised item becomes a placeholder in sync

  auto inSync = [&](const std::string& rp) {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Os(rp));
    EXPECT_TRUE(h.ok()) << rp;
    if (!h.ok()) return false;
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    EXPECT_TRUE(info.ok()) << rp;
    return info.ok() && info->InSyncState == cfapi::CF_IN_SYNC_STATE_IN_SYNC;
  };
  // As a crash between an upload and its mark leaves an item.
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(Os("/home/docs/out.txt"));
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_NOT_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE));
  }
  std::set<std::string> opened;
  {
    OpenedForInfo rec;
    ASSERT_FALSE(disc->Walk(ctx, "/"));
    opened = rec.Paths();
  }
  for (const char* rp : {"/home", "/home/docs", "/home/docs/in.txt"}) {
    EXPECT_EQ(opened.count(Os(rp)), 0u) << rp << " is in sync and was opened";
  }
  EXPECT_EQ(opened.count(Os("/home/docs/out.txt")), 1u);
  EXPECT_TRUE(inSync("/home/docs/out.txt"));
}

// The executor makes placeholders and their records while a walk reads
// their folder (the first sync): an item it made meanwhile is no removal,
// and must never be marked for deletion on the service.
TEST_F(Discovery, AnItemMadeWhileItsFolderIsWalkedIsNoRemoval) {
  fs::create_directories(Os("/home"));
  Write(Os("/home/old.txt"), "o");
  Synced("/home", true);
  Synced("/home/old.txt", false);
  struct racyDB : usertest::ForwardingDB {
    using ForwardingDB::ForwardingDB;
    std::function<void()> meanwhile;
    errx::Result<userdb::FileSystemItem> GetFileSystemItem(const std::string& p) override {
      if (p == "/home" && meanwhile) std::exchange(meanwhile, nullptr)();
      return ForwardingDB::GetFileSystemItem(p);
    }
    void Close() override {}
  };
  auto db = std::make_shared<racyDB>(store);
  // As the executor does: the placeholder first, then its record.
  db->meanwhile = [this] {
    fs::create_directories(Os("/home/made"));
    Write(Os("/home/made/inner.txt"), "i");
    Write(Os("/home/made.txt"), "m");
    Synced("/home/made", true);
    Synced("/home/made/inner.txt", false);
    Synced("/home/made.txt", false);
  };
  Opts o = Options();
  o.DB = db;
  Start(std::move(o));

  ASSERT_FALSE(disc->Walk(ctx, "/home"));
  ASSERT_FALSE(db->meanwhile) << "the walk never read its folder's record";
  for (const char* p : {"/home/old.txt", "/home/made", "/home/made/inner.txt", "/home/made.txt"}) {
    EXPECT_EQ(Record(p).Commited, fsync::CommitedYes) << p;
  }
  EXPECT_EQ(lines->Count("Marking item as Awaiting Remote Deletion"), 0u);
}

TEST_F(Discovery, WalkOfAMissingFolderDoesNothing) {
  Start();
  EXPECT_FALSE(disc->Walk(ctx, "/home/nowhere"));
  EXPECT_FALSE(Known("/home/nowhere"));
}

TEST_F(Discovery, WalkLeavesARenameUnderWayToTheRenameHandling) {
  fs::create_directories(Os("/home/moved/sub"));
  Write(Os("/home/moved/sub/a.txt"), "a");
  Synced("/home", true);
  Synced("/home/old", true);
  Opts o = Options();
  o.Renaming = [](std::string_view p) { return p == "/home/old" || p.starts_with("/home/moved"); };
  Start(std::move(o));
  ASSERT_FALSE(disc->Walk(ctx, "/"));
  EXPECT_EQ(Record("/home/old").Commited, fsync::CommitedYes);
  EXPECT_FALSE(Known("/home/moved"));
}

TEST_F(Discovery, ACancelledWalkReportsItsCancellation) {
  fs::create_directories(Os("/home/a"));
  Start();
  auto [c, stop] = contextx::WithCancel(ctx);
  stop();
  EXPECT_TRUE(disc->Walk(c, "/").Is(contextx::Canceled()));
}

// ---- events ----

TEST_F(Discovery, ANewFileWrittenAndRenamedInOneWindowIsRecordedUnderItsLastName) {
  fs::create_directories(Os("/home"));
  Synced("/home", true);
  Start();
  Write(Os("/home/draft.txt"), "hello");
  fs::rename(Os("/home/draft.txt"), Os("/home/final.txt"));
  Settle(Os("/home/final.txt"), windowsx::NotifyOp::Create);

  EXPECT_FALSE(Known("/home/draft.txt"));
  auto r = Record("/home/final.txt");
  EXPECT_EQ(r.Commited, fsync::CommitedNo);
  EXPECT_EQ(r.Size, 5u);
  EXPECT_TRUE(checked->WaitFor("/home"));
}

TEST_F(Discovery, AFolderDeletedAtOnceIsOneRemoval) {
  fs::create_directories(Os("/home/dir/sub"));
  for (const char* f : {"/home/dir/a.txt", "/home/dir/b.txt", "/home/dir/sub/c.txt", "/home/dirt.txt"}) {
    Write(Os(f), f);
  }
  Start();
  ASSERT_FALSE(disc->Walk(ctx, "/"));
  fs::remove(Os("/home/dirt.txt"));  // shares the folder's name as a prefix only
  fs::remove_all(Os("/home/dir"));
  Settle(Os("/home/dir"), windowsx::NotifyOp::Remove);

  for (const char* p : {"/home/dir", "/home/dir/a.txt", "/home/dir/sub/c.txt", "/home/dirt.txt"}) {
    EXPECT_EQ(Record(p).Commited, fsync::CommitedAwaitingRemoteDeletion) << p;
  }
  EXPECT_EQ(lines->Count("RemoveEvent"), 2u) << "the removals below the folder are folded into its own";
  EXPECT_EQ(lines->Count("Marking item as Awaiting Remote Deletion"), 2u);
  EXPECT_TRUE(checked->WaitFor("/home"));
}

TEST_F(Discovery, EventsAreAppliedToTheStore) {
  fs::create_directories(Os("/home/docs"));
  Write(Os("/home/docs/known.txt"), "v1");
  Synced("/home", true);
  Synced("/home/docs", true);
  Synced("/home/docs/known.txt", false);
  Start();

  // A program saves by writing a new copy and renaming it over the file.
  Write(Os("/home/docs/.known.txt.tmp"), "version two");
  fs::rename(Os("/home/docs/.known.txt.tmp"), Os("/home/docs/known.txt"));
  // A new folder with content; a desktop.ini alone in a folder; a file
  // created and gone.
  fs::create_directories(Os("/home/docs/new/inner"));
  Write(Os("/home/docs/new/inner/x.txt"), "x");
  fs::create_directories(Os("/home/ini"));
  Write(Os("/home/ini/desktop.ini"), "ini");
  Write(Os("/home/docs/fleeting.txt"), "f");
  fs::remove(Os("/home/docs/fleeting.txt"));
  Settle(Os("/home/docs/fleeting.txt"), windowsx::NotifyOp::Remove);

  auto known = Record("/home/docs/known.txt");
  EXPECT_EQ(known.Commited, fsync::CommitedNo) << "an update of the file, not a removal and a creation";
  EXPECT_EQ(known.Size, std::string("version two").size());
  EXPECT_EQ(known.Etag, "etag");
  EXPECT_FALSE(Known("/home/docs/.known.txt.tmp"));
  EXPECT_FALSE(Known("/home/docs/fleeting.txt"));
  EXPECT_EQ(Record("/home/docs/new/inner/x.txt").Commited, fsync::CommitedNo);
  EXPECT_EQ(Record("/home/ini/desktop.ini").Commited, fsync::CommitedNo);
  EXPECT_TRUE(checked->WaitFor("/home/docs"));
  EXPECT_TRUE(checked->WaitFor("/home/docs/fleeting.txt"));
  // desktop.ini files are recorded but never handed to the engine.
  EXPECT_EQ(checked->Seen().count("/home/ini"), 0u);
}

TEST_F(Discovery, AWriteUpdatesTheRecordAndAsksForAHydrationCheck) {
  fs::create_directories(Os("/home"));
  Write(Os("/home/a.txt"), "1");
  Synced("/home", true);
  Synced("/home/a.txt", false);
  Start();
  std::ofstream(Os("/home/a.txt"), std::ios::app) << "23";
  Settle(Os("/home/a.txt"), windowsx::NotifyOp::Write);
  EXPECT_EQ(Record("/home/a.txt").Size, 3u);
  EXPECT_EQ(Record("/home/a.txt").Commited, fsync::CommitedNo);
  EXPECT_TRUE(hydrated->WaitFor("/home/a.txt"));
  EXPECT_TRUE(checked->WaitFor("/home"));
}

// The session's own in-sync marks and conversions after an upload come back
// as writes; a synchronised record they leave as it was needs no new check
// of its folder (each would list the folder again), only the hydration check.
TEST_F(Discovery, AWriteThatLeavesASynchronisedRecordAsItWasAsksForNoCheck) {
  fs::create_directories(Os("/home"));
  fs::create_directories(Os("/other"));
  Write(Os("/home/a.txt"), "1");
  Write(Os("/home/pending.txt"), "p");
  Write(Os("/other/b.txt"), "2");
  Synced("/home", true);
  Synced("/other", true);
  Synced("/home/a.txt", false);
  Synced("/other/b.txt", false);
  userdb::FileSystemItem pending;
  pending.Name = "pending.txt";
  pending.Size = 1;
  pending.SetModifiedAt(std::chrono::time_point_cast<dbtools::WallTime::duration>(
      std::chrono::file_clock::to_sys(fs::last_write_time(Os("/home/pending.txt")))));
  pending.Commited = fsync::CommitedNo;
  ASSERT_FALSE(store->CreateFileSystemItem("/home/pending.txt", pending));
  Start();
  // An attribute change alone (the stand-in reports it as a write, as
  // Windows does), then a real write in another folder, in one batch.
  fs::permissions(Os("/home/a.txt"), fs::perms::owner_exec, fs::perm_options::add);
  ASSERT_TRUE(Traced("queued", Os("/home/a.txt"), windowsx::NotifyOp::Write));
  std::ofstream(Os("/other/b.txt"), std::ios::app) << "3";
  Settle(Os("/other/b.txt"), windowsx::NotifyOp::Write);
  EXPECT_TRUE(hydrated->WaitFor("/home/a.txt")) << "a pin or unpin is an attribute change too";
  ASSERT_TRUE(checked->WaitFor("/other"));
  EXPECT_EQ(checked->Seen().count("/home"), 0u) << "the queue hands out in order: /home would have come first";
  EXPECT_EQ(Record("/home/a.txt").Commited, fsync::CommitedYes);
  EXPECT_EQ(Record("/other/b.txt").Commited, fsync::CommitedNo);

  // The same change on a record not yet synchronised still hands its folder on.
  fs::permissions(Os("/home/pending.txt"), fs::perms::owner_exec, fs::perm_options::add);
  Settle(Os("/home/pending.txt"), windowsx::NotifyOp::Write);
  EXPECT_TRUE(checked->WaitFor("/home"));
}

TEST_F(Discovery, APauseHoldsEventsUntilTheStart) {
  fs::create_directories(Os("/home"));
  Synced("/home", true);
  Start();
  ASSERT_FALSE(disc->Pause(ctx));
  Write(Os("/home/held.txt"), "h");
  ASSERT_TRUE(Traced("queued", Os("/home/held.txt"), windowsx::NotifyOp::Create));
  clock.Advance(kEventDelay);
  ASSERT_TRUE(Traced("batched", Os("/home/held.txt"), windowsx::NotifyOp::Create));
  clock.Advance(kEventDelay);
  // A second holder does not wait for the first.
  auto [c, stop] = contextx::WithTimeout(ctx, 10s);
  ASSERT_FALSE(disc->Pause(c));
  stop();
  ASSERT_FALSE(disc->Start(ctx));
  ASSERT_FALSE(disc->Start(ctx));
  ASSERT_TRUE(Traced("applied", Os("/home/held.txt"), windowsx::NotifyOp::Create));
  EXPECT_TRUE(Known("/home/held.txt"));
}

TEST_F(Discovery, APauseWaitsForTheEventBeingApplied) {
  fs::create_directories(Os("/home"));
  Synced("/home", true);
  // The store answers slowly while the event is applied.
  struct slowDB : usertest::ForwardingDB {
    using ForwardingDB::ForwardingDB;
    std::atomic<bool> slow{false};
    std::atomic<bool> inside{false};
    errx::Result<userdb::FileSystemItem> GetFileSystemItem(const std::string& p) override {
      if (slow && p == "/home/slow.txt") {
        inside = true;
        std::this_thread::sleep_for(300ms);
      }
      return ForwardingDB::GetFileSystemItem(p);
    }
    void Close() override {}
  };
  auto db = std::make_shared<slowDB>(store);
  db->slow = true;
  Opts o = Options();
  o.DB = db;
  Start(std::move(o));
  Write(Os("/home/slow.txt"), "s");
  ASSERT_TRUE(Traced("queued", Os("/home/slow.txt"), windowsx::NotifyOp::Create));
  clock.Advance(kEventDelay);
  ASSERT_TRUE(Traced("batched", Os("/home/slow.txt"), windowsx::NotifyOp::Create));
  clock.Advance(kEventDelay);
  while (!db->inside) std::this_thread::sleep_for(1ms);
  // The pause returns only once the record exists.
  ASSERT_FALSE(disc->Pause(ctx));
  EXPECT_TRUE(Known("/home/slow.txt"));
  ASSERT_FALSE(disc->Start(ctx));
}

TEST_F(Discovery, LostChangesAreFoundByOneWalkOfTheTree) {
  fs::create_directories(Os("/home"));
  Synced("/home", true);
  Opts o = Options();
  o.Watcher.bufferSize = 1;  // every change overflows the watch's buffer
  Start(std::move(o));
  for (int i = 0; i < 5; ++i) {
    Write(Os("/home/f" + std::to_string(i)), "x");
    // Each change is its own burst, each lost.
    while (lines->Count("Error watching fs") < size_t(i + 1)) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kRescanDelay);
  ASSERT_TRUE(checked->WaitFor("/"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Known("/home/f" + std::to_string(i))) << i;
  EXPECT_EQ(lines->Count("Walking the local filesystem again after lost changes"), 1u);
}

TEST_F(Discovery, StopsWithItsContext) {
  Start();
  cancel();
  ASSERT_TRUE(wg.WaitFor(30s));
  cancel = nullptr;
  EXPECT_EQ(lines->Count("Starting fs watcher"), 1u);
  EXPECT_EQ(lines->Count("Stopping fs watcher"), 1u);
}

}  // namespace
}  // namespace discover

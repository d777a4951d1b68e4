// The decision executor over real components: the reference service over
// TLS, the remote tree cache, the engine, a real item store and the
// cloud-files stand-in. Each test takes the engine's decisions and carries
// them out one by one, as the workers would.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/dbtools/dbtools.h"
#include "fsync/fsync.h"
#include "user/decision/executor.h"
#include "user/decision_storage/decision_storage.h"
#include "user/fixture.h"
#include "user/localfs/localfs.h"
#include "user/pathx/pathx.h"
#include "user/shell/shell.h"
#include "x/windowsx/shell32/shell32.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace decision {
namespace {

using namespace usertest;
namespace fsync = ::vantry::fsync;

enum class Outcome { Succeeded, Failed, Retried };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::Succeeded:
      return "succeeded";
    case Outcome::Failed:
      return "failed";
    default:
      return "retried";
  }
}

class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    std::string why;
    dir = StandinDir(&why);
    if (dir.empty()) GTEST_SKIP() << why;
    sub = NewServiceAccount("executor");
    userPath = dir + "/" + sub;
    fs::create_directories(userPath);
    ASSERT_FALSE(windowsx::registerSyncRoot(userPath));
    auto k = windowsx::connectSyncRoot(userPath, {});
    ASSERT_TRUE(k.ok()) << k.error().Text();
    key = *k;

    lines = std::make_shared<Lines>();
    log = DebugLogger(lines);
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    apiClient = api::New(TokensFor(sub));
    checkQueue = queuex::NewQueue<tools::StringQueueItem>(ctx);
    remotefs::Options ro;
    ro.clock = &rfsClock;
    ro.afterCheck = [this](bool ok) {
      std::lock_guard<std::mutex> l(mu);
      ++checks;
      lastCheckOK = ok;
      cv.notify_all();
    };
    rfs = remotefs::New(ctx, wg, apiClient, checkQueue.get(), log, nullptr, sub, userPath, ro);
    paths = pathx::New(log, rfs, userPath, sub);
    shell::Options so;
    so.clock = &shellClock;
    shellStatus = shell::New(ctx, wg, log, paths, sub, so);
    paths->SetShell(shellStatus);
    auto db = userdb::NewUserDB(sub, userPath);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    store = *db;
    lfs = localfs::New(ctx, store, log, paths, sub);
    engine = fsync::NewProvider(lfs, std::make_shared<RemoteListing>(rfs),
                                [this](const fsync::Canceller&, const fsync::Decision& d) {
                                  // As the session does: skipped paths never reach the executor.
                                  if (!paths->SkipPath(d.RelativePath)) emitted.push_back(d);
                                  return fsync::Error{};
                                },
                                fsync::Options{true, true});
    decisions = decision_storage::New(ctx, log, sub);
    hydrationChecks = queuex::NewQueue<tools::StringQueueItem>(ctx);
    localQueue = queuex::NewQueue<DecisionItem>(ctx);
    uploadQueue = queuex::NewQueue<DecisionItem>(ctx);

    Opts o;
    o.Logger = log;
    o.Sub = sub;
    o.AreHomeItemsPinnedByDefault = [this] { return pinned.load(); };
    o.CancelDownload = [this](const std::string& p) {
      std::lock_guard<std::mutex> l(mu);
      cancelled.push_back(p);
    };
    o.OwnRename = [this](const std::string& from, const std::string& to) {
      std::lock_guard<std::mutex> l(mu);
      ownRenames.emplace_back(from, to);
    };
    o.Api = apiClient;
    o.PathX = paths;
    o.Rfs = rfs;
    o.Shell = shellStatus;
    o.DB = store;
    o.SyncProvider = engine;
    o.CheckChangesQueue = checkQueue;
    o.DecisionQueue = decisions;
    o.HydrationChecks = hydrationChecks;
    o.LocalDecisionQueue = localQueue;
    o.UploadQueue = uploadQueue;
    o.Clock = &execClock;
    Hooks hooks;
    hooks.beforePlaceholderWrite = [this](std::string_view op, std::string_view rp) -> errx::Error {
      std::lock_guard<std::mutex> l(mu);
      if (failWrites.count(std::string(rp))) return errx::Error::New("injected " + std::string(op) + " failure");
      return {};
    };
    hooks.afterSameContent = [this](std::string_view rp) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> l(mu);
        if (auto it = afterSameContent.find(std::string(rp)); it != afterSameContent.end()) {
          f = std::move(it->second);
          afterSameContent.erase(it);
        }
      }
      if (f) f();
    };
    hooks.afterUpload = [this](std::string_view rp) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> l(mu);
        f = std::move(afterUpload);
        afterUpload = nullptr;
      }
      if (f) f();
    };
    executor = NewWithHooks(o, hooks);
    Refresh();
    // The service's record of requests is shared by every account: from
    // here on it holds this test's only.
    Srv()->ClearRequests();
  }

  void TearDown() override {
    Srv()->SetFaults({});
    if (cancel) {
      cancel();
      wg.Wait();
    }
    if (store) store->Close();
    if (key.Internal) (void)cfapi::CfDisconnectSyncRoot(key);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // One check of the remote tree cache that succeeded, started after now.
  void Refresh() {
    std::unique_lock<std::mutex> l(mu);
    for (int attempt = 0; attempt < 20; ++attempt) {
      int before = checks;
      l.unlock();
      ASSERT_TRUE(rfsClock.WaitForTimers(1));
      // A second away, more after failed checks.
      rfsClock.AdvanceToNext();
      l.lock();
      ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return checks > before; }));
      if (lastCheckOK) {
        l.unlock();
        Checks();
        return;
      }
    }
    FAIL() << "the remote tree cache never got a whole check through";
  }

  // The paths queued for a change check since the last call.
  std::vector<std::string> Checks() {
    std::vector<std::string> out;
    while (checkQueue->Len() > 0) {
      auto it = checkQueue->Recv(ctx);
      if (it) out.push_back(it->s);
    }
    return out;
  }

  // The engine's decisions for the tree, as of now.
  std::vector<fsync::Decision> Decisions(const std::string& rp = "/") {
    emitted.clear();
    auto err = engine->CheckChanges(fsync::NeverCancelled(), rp);
    EXPECT_FALSE(err) << err.Message();
    return emitted;
  }

  // Hands the decision out of the decision queue store and runs it once.
  Outcome Execute(const fsync::Decision& d) {
    EXPECT_FALSE(decisions->Add(ctx, d));
    auto got = decisions->GetNext(ctx);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return Outcome::Failed;
    EXPECT_EQ(got->RelativePath, d.RelativePath);
    auto item = queuex::NewUniqueQueueItem(*got);
    EXPECT_TRUE(item.ok());
    const int64_t before = decisions->Length();
    const size_t succeededBefore = lines->Count("Decision marked as succeed", {RPField(d.RelativePath)});
    auto& q = d.Flag == fsync::DecisionUploadLocal ? *uploadQueue : *localQueue;
    if (d.Flag == fsync::DecisionUploadLocal) {
      executor->HandleDecisionUploadLocal(ctx, *item);
    } else {
      executor->HandleDecisionNotUpload(ctx, *item);
    }
    if (q.Len() > 0) {
      auto again = q.Recv(ctx);
      EXPECT_TRUE(again && again->Key() == item->Key()) << "a retry keeps its key";
      // Let it go: the next round of the test takes a fresh decision.
      (void)decisions->Failed(ctx, d);
      return Outcome::Retried;
    }
    EXPECT_EQ(decisions->Length(), before - 1) << "settled";
    return lines->Count("Decision marked as succeed", {RPField(d.RelativePath)}) > succeededBefore ? Outcome::Succeeded
                                                                                                  : Outcome::Failed;
  }

  // Carries out every decision until the engine has none left; the
  // outcomes by path (the last one of each).
  std::map<std::string, Outcome> Sync(int rounds = 6) {
    std::map<std::string, Outcome> out;
    for (int i = 0; i < rounds; ++i) {
      auto ds = Decisions();
      if (ds.empty()) return out;
      for (auto& d : ds) out[d.RelativePath] = Execute(d);
    }
    return out;
  }

  // Records a local item the way discovery would.
  void Record(const std::string& rp, bool folder) {
    const std::string p = userPath + rp;
    userdb::FileSystemItem it;
    it.Dir = folder;
    it.Name = std::string(tools::BaseRPath(rp));
    it.Commited = fsync::CommitedNo;
    if (!folder) {
      it.Size = fs::file_size(p);
      it.SetModifiedAt(std::chrono::file_clock::to_sys(fs::last_write_time(p)));
    }
    auto existing = store->GetFileSystemItem(rp);
    if (existing) {
      userdb::FileSystemItemUpdate up;
      up.Dir = folder;
      if (!folder) {
        up.Size = it.Size;
        up.ModifiedAt = it.ModifiedAt;
      }
      ASSERT_TRUE(store->UpdateFileSystemItem(rp, up).ok());
      return;
    }
    ASSERT_FALSE(store->CreateFileSystemItem(rp, it)) << rp;
  }

  userdb::FileSystemItem Rec(const std::string& rp) {
    auto r = store->GetFileSystemItem(rp);
    EXPECT_TRUE(r.ok()) << rp << ": " << r.error().Text();
    return r.ok() ? *r : userdb::FileSystemItem{};
  }
  bool HasRec(const std::string& rp) { return store->GetFileSystemItem(rp).ok(); }

  size_t Requests(const std::string& method, const std::string& path) { return Srv()->CountRequests(method, path); }

  std::string dir, sub, userPath;
  cfapi::CfConnectionKey key;
  std::shared_ptr<Lines> lines;
  logx::Logger log;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  syncx::FakeClock rfsClock, shellClock, execClock;
  std::shared_ptr<api::Handle> apiClient;
  std::shared_ptr<remotefs::CheckQueue> checkQueue;
  std::shared_ptr<remotefs::Handle> rfs;
  std::shared_ptr<pathx::Handle> paths;
  std::shared_ptr<shell::Handle> shellStatus;
  std::shared_ptr<userdb::DB> store;
  std::shared_ptr<localfs::LocalFS> lfs;
  std::shared_ptr<fsync::Provider> engine;
  std::vector<fsync::Decision> emitted;
  std::shared_ptr<decision_storage::Handle> decisions;
  std::shared_ptr<PathQueue> hydrationChecks;
  std::shared_ptr<WorkQueue> localQueue, uploadQueue;
  std::shared_ptr<Handle> executor;
  std::atomic<bool> pinned{false};

  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool lastCheckOK = false;
  std::vector<std::string> cancelled;
  std::vector<std::pair<std::string, std::string>> ownRenames;
  std::set<std::string> failWrites;
  // Run once, when the executor next finds its path holds the remote bytes.
  std::map<std::string, std::function<void()>> afterSameContent;
  std::function<void()> afterUpload;
};

// A remote file, with its folders.
errx::Error Put(const std::string& rp, const std::string& content, std::optional<int64_t> modified,
                const std::string& sub) {
  if (auto err = Srv()->MakeFolder(std::string(tools::ParentRPath(rp)), sub)) return err;
  return Srv()->PutFile(rp, content, modified, sub);
}

int64_t ModifiedNs(const std::string& path) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch())
      .count();
}

TEST(ConflictName, InsertsBeforeTheExtension) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"/a/report.docx", 1, "/a/report (Local Conflict).docx"},
      {"/a/notes", 1, "/a/notes (Local Conflict)"},
      {"/a/.bashrc", 1, "/a/ (Local Conflict).bashrc"},
      {"/a.d/notes", 1, "/a.d/notes (Local Conflict)"},
      {"C:\\u\\a.b\\x", 1, "C:\\u\\a.b\\x (Local Conflict)"},
      {"/a/archive.tar.gz", 2, "/a/archive.tar (Local Conflict) (2).gz"},
  };
  for (auto& c : cases) EXPECT_EQ(ConflictName(c.in, c.n), c.want) << c.in;
}

TEST_F(Executor, RemoteTreeBecomesPlaceholdersWithTheServiceMetadata) {
  const int64_t t0 = 1700000000123456789;
  ASSERT_FALSE(Put("/home/docs/a.txt", "alpha", t0, sub));
  ASSERT_FALSE(Put("/home/empty.txt", "", t0, sub));
  ASSERT_FALSE(Srv()->MakeFolder("/home/docs/sub", sub));
  std::string share = Srv()->AddShare("Plan.v2.pdf", false, true, "share bytes", sub);
  Refresh();

  auto out = Sync();
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  EXPECT_EQ(Sync().size(), 0u) << "in step after one pass";

  struct Want {
    std::string rp;
    bool folder;
    uint64_t size;
  } want[] = {{"/home", true, 0},           {"/home/docs", true, 0},           {"/home/docs/a.txt", false, 5},
              {"/home/docs/sub", true, 0},  {"/home/empty.txt", false, 0},     {"/shares", true, 0},
              {"/shares/" + share + ".pdf", false, 11}, {"/trash", true, 0}};
  for (auto& w : want) {
    SCOPED_TRACE(w.rp);
    const std::string p = userPath + w.rp;
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::is_directory(p), w.folder);
    auto info = PlaceholderInfo(p);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
    EXPECT_EQ(std::string(info->FileIdentity.begin(), info->FileIdentity.end()), w.rp);
    EXPECT_EQ(info->PinState, cfapi::CF_PIN_STATE_UNPINNED);
    auto rec = Rec(w.rp);
    EXPECT_EQ(rec.Commited, fsync::CommitedYes);
    EXPECT_EQ(rec.Dir, w.folder);
    if (!w.folder) {
      auto remote = Srv()->Stat(w.rp == "/shares/" + share + ".pdf" ? "/shares/" + share : w.rp, sub);
      ASSERT_TRUE(remote);
      EXPECT_EQ(fs::file_size(p), w.size);
      EXPECT_EQ(rec.Etag, remote->etag);
      EXPECT_EQ(rec.Size, w.size);
      // The platform keeps times in 100 ns ticks.
      if (w.rp != "/shares/" + share + ".pdf") {
        EXPECT_EQ(ModifiedNs(p), t0 / 100 * 100);
      }
      // Only the empty file is complete at once; the rest waits for a program.
      EXPECT_EQ(info->OnDiskDataSize, 0);
    }
  }
  // The top-level folders are read-only in Explorer; folders list their
  // content themselves.
  EXPECT_EQ(*cfapi::standin::GetAttributes(userPath + "/home") & cfapi::kAttrReadonly,
            cfapi::kAttrReadonly);
  EXPECT_EQ(*cfapi::standin::GetAttributes(userPath + "/home/docs") & cfapi::kAttrReadonly, 0u);
  EXPECT_TRUE(fs::exists(userPath + "/home/desktop.ini")) << "special folders get their look";
  EXPECT_EQ(hydrationChecks->Len(), 0u) << "nothing pinned";
  EXPECT_GE(lines->Count("Directory created locally", {RPField("/home/docs")}), 1u);
  EXPECT_GE(lines->Count("Item created locally", {RPField("/home/docs/a.txt")}), 1u);
}

TEST_F(Executor, HomeItemsArePinnedWhenTheSettingSaysSo) {
  pinned = true;
  ASSERT_FALSE(Put("/home/a.txt", "alpha", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/empty.txt", "", std::nullopt, sub));
  std::string share = Srv()->AddShare("s.txt", false, false, "share", sub);
  Refresh();
  Sync();

  EXPECT_EQ(PlaceholderInfo(userPath + "/home/a.txt")->PinState, cfapi::CF_PIN_STATE_PINNED);
  EXPECT_EQ(PlaceholderInfo(userPath + "/home/empty.txt")->PinState, cfapi::CF_PIN_STATE_PINNED);
  EXPECT_EQ(PlaceholderInfo(userPath + "/shares/" + share + ".txt")->PinState, cfapi::CF_PIN_STATE_UNPINNED);
  EXPECT_EQ(PlaceholderInfo(userPath + "/home")->PinState, cfapi::CF_PIN_STATE_UNPINNED) << "its parent is the root";
  // Only the non-empty pinned file waits for a hydration worker, shown as
  // to be downloaded.
  ASSERT_EQ(hydrationChecks->Len(), 1u);
  EXPECT_EQ(hydrationChecks->Recv(ctx)->s, "/home/a.txt");
  shellClock.Advance(5s);
  EXPECT_TRUE(Eventually([&] {
    char v[16] = {};
    ssize_t n = getxattr((userPath + "/home/a.txt").c_str(), shell32::XattrStatus, v, sizeof v - 1);
    return n > 0 && std::string(v, size_t(n)) == "2";
  }));
}

TEST_F(Executor, LocalItemsReachTheService) {
  Sync();  // the three top-level folders
  fs::create_directories(userPath + "/home/new/deep");
  WriteFile(userPath + "/home/new/a.txt", "local bytes");
  WriteFile(userPath + "/home/new/empty.bin", "");
  WriteFile(userPath + "/home/new/desktop.ini", "[.ShellClassInfo]\r\n");
  fs::create_directories(userPath + "/trash/local");
  Record("/home/new", true);
  Record("/home/new/deep", true);
  Record("/home/new/a.txt", false);
  Record("/home/new/empty.bin", false);
  Record("/home/new/desktop.ini", false);
  Record("/trash/local", true);

  auto out = Sync(1);
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  EXPECT_EQ(*Srv()->ReadFile("/home/new/a.txt", sub), "local bytes");
  EXPECT_EQ(*Srv()->ReadFile("/home/new/empty.bin", sub), "");
  EXPECT_TRUE(Srv()->Stat("/home/new/deep", sub));
  EXPECT_EQ(Rec("/home/new/a.txt").Etag, MD5("local bytes"));
  EXPECT_EQ(Rec("/home/new/a.txt").Commited, fsync::CommitedYes);
  auto info = PlaceholderInfo(userPath + "/home/new/a.txt");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(info->OnDiskDataSize, 11) << "the bytes stay where they are";
  EXPECT_EQ(lines->Count("File uploaded", {RPField("/home/new/a.txt")}), 1u);

  // desktop.ini stays local: converted always full, nothing sent.
  EXPECT_FALSE(Srv()->Stat("/home/new/desktop.ini", sub));
  EXPECT_EQ(Rec("/home/new/desktop.ini").Etag, "");
  EXPECT_EQ(Rec("/home/new/desktop.ini").Commited, fsync::CommitedYes);
  EXPECT_EQ(lines->Count("File uploaded", {RPField("/home/new/desktop.ini")}), 0u);
  cfapi::CfProtectedHandle h;
  ASSERT_EQ(cfapi::CfOpenFileWithOplock(userPath + "/home/new/desktop.ini",
                                        cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
            cfapi::kHrOk);
  EXPECT_TRUE(cfapi::CfDehydratePlaceholder(h, 0, -1, cfapi::CF_DEHYDRATE_FLAG_NONE, false).error())
      << "an always-full placeholder";
  h.Close();

  // A folder made in the trash goes nowhere.
  EXPECT_FALSE(Srv()->Stat("/trash/local", sub));
  EXPECT_EQ(Requests("POST", "/trash/local"), 0u);

  // An edit of the uploaded file updates the placeholder (no conversion).
  WriteFile(userPath + "/home/new/a.txt", "edited bytes!");
  Record("/home/new/a.txt", false);
  Refresh();
  out = Sync(1);
  EXPECT_EQ(out["/home/new/a.txt"], Outcome::Succeeded);
  EXPECT_EQ(*Srv()->ReadFile("/home/new/a.txt", sub), "edited bytes!");
  EXPECT_EQ(Rec("/home/new/a.txt").Etag, MD5("edited bytes!"));
}

TEST_F(Executor, AFailedUploadIsShownAndTriedAgain) {
  Sync();
  WriteFile(userPath + "/home/a.txt", "bytes");
  Record("/home/a.txt", false);
  testserver::Faults f;
  f.error_next = 2;  // the creation and the update
  Srv()->SetFaults(f);
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Execute(ds[0]), Outcome::Retried);
  EXPECT_EQ(lines->Count("Error handling decision retrying once", {RPField("/home/a.txt")}), 1u);
  EXPECT_EQ(Rec("/home/a.txt").Commited, fsync::CommitedNo);
  shellClock.Advance(5s);
  EXPECT_TRUE(Eventually([&] {
    char v[32] = {};
    ssize_t n = getxattr((userPath + "/home/a.txt").c_str(), shell32::XattrProgress, v, sizeof v - 1);
    return n > 0 && std::string(v, size_t(n)) == "100/100";
  }));
  EXPECT_EQ(Execute(ds[0]), Outcome::Succeeded);
  EXPECT_EQ(*Srv()->ReadFile("/home/a.txt", sub), "bytes");
}

// Data is never lost: a file written while it is read goes up again, and
// the store never holds a tag other than the one of the bytes the service
// holds.
TEST_F(Executor, AFileWrittenDuringItsUploadIsSentAgain) {
  Sync();
  WriteFile(userPath + "/home/a.txt", "first");
  Record("/home/a.txt", false);
  {
    std::lock_guard<std::mutex> l(mu);
    afterUpload = [this] { WriteFile(userPath + "/home/a.txt", "first, then more"); };
  }
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Execute(ds[0]), Outcome::Retried);
  EXPECT_EQ(*Srv()->ReadFile("/home/a.txt", sub), "first");
  auto rec = Rec("/home/a.txt");
  EXPECT_EQ(rec.Etag, MD5("first")) << "the tag of what the service holds";
  EXPECT_EQ(rec.Commited, fsync::CommitedNo);
  EXPECT_EQ(Checks(), std::vector<std::string>{"/home"}) << "its folder is checked again";

  // The queued decision no longer holds; discovery records the write and
  // the engine sends the file again.
  Refresh();
  EXPECT_EQ(Execute(ds[0]), Outcome::Failed);
  Record("/home/a.txt", false);
  auto out = Sync(1);
  EXPECT_EQ(out["/home/a.txt"], Outcome::Succeeded);
  EXPECT_EQ(*Srv()->ReadFile("/home/a.txt", sub), "first, then more");
  EXPECT_EQ(Rec("/home/a.txt").Etag, MD5("first, then more"));
  EXPECT_EQ(Rec("/home/a.txt").Commited, fsync::CommitedYes);
}

TEST_F(Executor, AChangeRecordedDuringTheUploadKeepsTheFileUncommitted) {
  Sync();
  WriteFile(userPath + "/home/a.txt", "v1");
  Record("/home/a.txt", false);
  {
    std::lock_guard<std::mutex> l(mu);
    // Discovery records a change the upload did not see.
    afterUpload = [this] {
      userdb::FileSystemItemUpdate up;
      up.ModifiedAt = std::chrono::system_clock::now() + 1h;
      ASSERT_TRUE(store->UpdateFileSystemItem("/home/a.txt", up).ok());
    };
  }
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Execute(ds[0]), Outcome::Succeeded);
  auto rec = Rec("/home/a.txt");
  EXPECT_EQ(rec.Etag, MD5("v1"));
  EXPECT_EQ(rec.Commited, fsync::CommitedNo) << "the later change still goes up";
  Refresh();
  ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Flag, fsync::DecisionUploadLocal);
}

TEST_F(Executor, RemoteChangesReachTheDisk) {
  ASSERT_FALSE(Put("/home/docs/a.txt", "v1", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/docs/gone.txt", "x", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/old/b.txt", "b", std::nullopt, sub));
  Refresh();
  Sync();
  ASSERT_TRUE(fs::exists(userPath + "/home/docs/gone.txt"));

  ASSERT_FALSE(Put("/home/docs/a.txt", "version two", std::nullopt, sub));
  ASSERT_FALSE(Srv()->Remove("/home/docs/gone.txt", sub));
  ASSERT_FALSE(Srv()->Move("/home/old", "/home", "renamed", sub));
  Refresh();
  auto out = Sync();
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  EXPECT_EQ(fs::file_size(userPath + "/home/docs/a.txt"), 11u);
  EXPECT_EQ(Rec("/home/docs/a.txt").Etag, MD5("version two"));
  EXPECT_FALSE(fs::exists(userPath + "/home/docs/gone.txt"));
  EXPECT_FALSE(HasRec("/home/docs/gone.txt"));
  EXPECT_FALSE(fs::exists(userPath + "/home/old"));
  EXPECT_TRUE(fs::exists(userPath + "/home/renamed/b.txt"));
  EXPECT_EQ(Requests("DELETE", "/home/docs/gone.txt") + Requests("PATCH", "/home/docs/gone.txt"), 0u)
      << "nothing deleted on the service by us";
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), userPath + "/home/docs/gone.txt"), 1)
        << "a download of the deleted file stops";
  }
}

// The remote tree cache lags behind the service (an upload of a moment ago
// that its last check did not see): the file stays where it is.
TEST_F(Executor, ARemoteDeletionTheServiceDoesNotConfirmDeletesNothing) {
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/dir/b.txt", "b", std::nullopt, sub));
  Refresh();
  Sync();
  ASSERT_FALSE(Srv()->Remove("/home/a.txt", sub));
  ASSERT_FALSE(Srv()->Remove("/home/dir", sub));
  Refresh();
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));  // back before the cache's next check
  ASSERT_FALSE(Put("/home/dir/b.txt", "b", std::nullopt, sub));
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 2u);
  for (auto& d : ds) {
    EXPECT_EQ(d.Flag, fsync::DecisionDeleteLocal) << d.RelativePath;
    EXPECT_EQ(Execute(d), Outcome::Succeeded) << d.RelativePath;
  }
  EXPECT_EQ(lines->Count("Item still on the service, not deleted locally"), 2u);
  EXPECT_TRUE(fs::exists(userPath + "/home/a.txt"));
  EXPECT_TRUE(fs::exists(userPath + "/home/dir/b.txt"));
  EXPECT_TRUE(HasRec("/home/a.txt"));
  EXPECT_TRUE(HasRec("/home/dir/b.txt"));
  Refresh();
  EXPECT_TRUE(Decisions().empty()) << "in step once the cache has caught up";
}

TEST_F(Executor, LocalDeletionsMoveToTheTrash) {
  ASSERT_FALSE(Put("/home/a.txt", "a", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/dir/b.txt", "b", std::nullopt, sub));
  Refresh();
  Sync();
  fs::remove(userPath + "/home/a.txt");
  fs::remove_all(userPath + "/home/dir");
  for (auto rp : {"/home/a.txt", "/home/dir"}) {
    userdb::FileSystemItemUpdate up;
    up.Commited = fsync::CommitedAwaitingRemoteDeletion;
    ASSERT_TRUE(store->UpdateFileSystemItem(rp, up).ok());
  }
  auto out = Sync(1);
  EXPECT_EQ(out.size(), 2u) << "one deletion for the folder";
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  EXPECT_FALSE(Srv()->Stat("/home/a.txt", sub));
  EXPECT_FALSE(Srv()->Stat("/home/dir", sub));
  EXPECT_EQ(Srv()->List("/trash", sub).size(), 2u) << "recoverable from the trash";
  EXPECT_FALSE(HasRec("/home/a.txt"));
  EXPECT_FALSE(HasRec("/home/dir"));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), userPath + "/home/dir"), 1);
}

// A stale mark for deletion over an item still on disk (a walk listed its
// folder before the executor made the item there) deletes nothing on the
// service: the record follows the disk again, and only what is really gone
// goes to the trash.
TEST_F(Executor, ARemoteDeletionOfAnItemStillOnDiskDeletesNothing) {
  for (auto rp : {"/home/a.txt", "/home/dir/b.txt", "/home/e.txt", "/home/gone.txt"}) {
    ASSERT_FALSE(Put(rp, rp, std::nullopt, sub));
  }
  Refresh();
  Sync();
  WriteFile(userPath + "/home/e.txt", "written since");  // the platform clears its in-sync mark
  fs::remove(userPath + "/home/gone.txt");
  for (auto rp : {"/home/a.txt", "/home/dir", "/home/e.txt", "/home/gone.txt"}) {
    userdb::FileSystemItemUpdate up;
    up.Commited = fsync::CommitedAwaitingRemoteDeletion;
    ASSERT_TRUE(store->UpdateFileSystemItem(rp, up).ok()) << rp;
  }
  auto out = Sync();
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  auto trash = Srv()->List("/trash", sub);
  ASSERT_EQ(trash.size(), 1u) << "only what was removed goes to the trash";
  EXPECT_EQ(trash[0].name, "gone.txt");
  for (auto rp : {"/home/a.txt", "/home/dir", "/home/dir/b.txt"}) {
    EXPECT_TRUE(Srv()->Stat(rp, sub)) << rp;
    EXPECT_TRUE(fs::exists(userPath + rp)) << rp;
    EXPECT_EQ(Rec(rp).Commited, fsync::CommitedYes) << rp;
  }
  EXPECT_EQ(Requests("PATCH", "/home/a.txt") + Requests("DELETE", "/home/a.txt"), 0u);
  EXPECT_EQ(Requests("PUT", "/home/a.txt"), 0u) << "an untouched placeholder is not sent again";
  EXPECT_EQ(*Srv()->ReadFile("/home/e.txt", sub), "written since") << "a local change is sent, not deleted";
  EXPECT_TRUE(Decisions().empty());
}

// Data is never lost: a remote deletion leaves local work the store has not
// heard of yet.
TEST_F(Executor, ARemoteDeletionLeavesUnrecordedLocalWork) {
  ASSERT_FALSE(Put("/home/dir/a.txt", "a", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/b.txt", "b", std::nullopt, sub));
  Refresh();
  Sync();
  WriteFile(userPath + "/home/dir/new.txt", "saved just now");
  WriteFile(userPath + "/home/b.txt", "edited just now");  // the platform clears its in-sync mark
  ASSERT_FALSE(Srv()->Remove("/home/dir", sub));
  ASSERT_FALSE(Srv()->Remove("/home/b.txt", sub));
  Refresh();
  auto out = Sync(1);
  EXPECT_EQ(out["/home/dir"], Outcome::Retried);
  EXPECT_EQ(out["/home/b.txt"], Outcome::Retried);
  EXPECT_EQ(ReadFile(userPath + "/home/dir/new.txt"), "saved just now");
  EXPECT_EQ(ReadFile(userPath + "/home/b.txt"), "edited just now");

  // Once recorded, the engine keeps them and sends them up.
  Record("/home/dir/new.txt", false);
  Record("/home/b.txt", false);
  out = Sync();
  EXPECT_EQ(*Srv()->ReadFile("/home/dir/new.txt", sub), "saved just now");
  EXPECT_EQ(*Srv()->ReadFile("/home/b.txt", sub), "edited just now");
}

// Data is never lost: a placeholder that cannot be made is tried again and
// never becomes a deletion on either side.
TEST_F(Executor, APlaceholderThatCannotBeMadeIsRetriedNeverDeleted) {
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));
  Refresh();
  Sync();
  ASSERT_FALSE(Put("/home/a.txt", "version 2", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/new.txt", "new", std::nullopt, sub));
  ASSERT_FALSE(Srv()->MakeFolder("/home/folder", sub));
  Refresh();
  {
    std::lock_guard<std::mutex> l(mu);
    failWrites = {"/home/a.txt", "/home/new.txt", "/home/folder"};
  }
  for (int round = 0; round < 3; ++round) {
    auto out = Sync(1);
    EXPECT_EQ(out.size(), 3u);
    for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Retried) << rp;
  }
  EXPECT_EQ(fs::file_size(userPath + "/home/a.txt"), 2u) << "the old placeholder stays";
  EXPECT_EQ(Rec("/home/a.txt").Etag, MD5("v1"));
  EXPECT_EQ(Requests("DELETE", "/home/a.txt") + Requests("PATCH", "/home/a.txt"), 0u);
  EXPECT_TRUE(Srv()->Stat("/home/a.txt", sub));
  EXPECT_TRUE(Srv()->Stat("/home/new.txt", sub));
  EXPECT_TRUE(Srv()->Stat("/home/folder", sub));
  for (auto& d : Decisions()) {
    EXPECT_NE(d.Flag, fsync::DecisionDeleteRemote) << d.RelativePath;
    EXPECT_NE(d.Flag, fsync::DecisionDeleteLocal) << d.RelativePath;
  }
  {
    std::lock_guard<std::mutex> l(mu);
    failWrites.clear();
  }
  auto out = Sync();
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);
  EXPECT_EQ(fs::file_size(userPath + "/home/a.txt"), 9u);
  EXPECT_TRUE(fs::is_directory(userPath + "/home/folder"));
}

// An entry that cannot be made locally (a name that differs only in case
// from a sibling's, one too long, a size no file can have) is tried again
// at once for its first failures, then less and less often, up to every few
// minutes, and its failure is logged once an hour with the count held back.
// Once it can be made it is, and its path's next failure is logged at once
// (it was tried and logged every second, forever).
TEST_F(Executor, AnEntryThatCannotBeMadeBacksOffAndIsLoggedOnceAnHour) {
  ASSERT_FALSE(Put("/home/keep.txt", "k", std::nullopt, sub));
  Refresh();
  Sync();
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));
  Refresh();
  {
    std::lock_guard<std::mutex> l(mu);
    failWrites = {"/home/a.txt"};
  }
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  ASSERT_EQ(ds[0].RelativePath, "/home/a.txt");
  ASSERT_FALSE(decisions->Add(ctx, ds[0]));
  auto got = decisions->GetNext(ctx);
  ASSERT_TRUE(got.ok());
  auto first = queuex::NewUniqueQueueItem(*got);
  ASSERT_TRUE(first.ok());

  // The decision workers, a second at a time: the session's queue holds a
  // retry for a second before handing it out.
  const std::string rpf = RPField("/home/a.txt");
  int attempts = 1;
  std::vector<syncx::Duration> gaps;
  syncx::TimePoint last = execClock.Now();
  syncx::Duration elapsed{0};
  executor->HandleDecisionNotUpload(ctx, *first);
  auto runUntil = [&](syncx::Duration until) {
    while (elapsed < until) {
      execClock.Advance(1s);
      elapsed += 1s;
      if (localQueue->Len() == 0) continue;
      auto again = localQueue->Recv(ctx);
      ASSERT_TRUE(again && again->Key() == first->Key());
      gaps.push_back(execClock.Now() - last);
      last = execClock.Now();
      executor->HandleDecisionNotUpload(ctx, *again);
      ++attempts;
    }
  };
  runUntil(59min);
  ASSERT_GE(gaps.size(), size_t{kFastRetries});
  for (int i = 0; i < kFastRetries; ++i) EXPECT_EQ(gaps[i], 1s) << "retry " << i + 1 << " comes at once";
  for (auto g : gaps) EXPECT_LE(g, kMaxRetryDelay + 1s);
  EXPECT_LT(attempts, 40);
  EXPECT_EQ(decisions->Length(), 1) << "still to do";
  EXPECT_EQ(lines->Count("Error handling decision", {"\tERROR\t", rpf}), 1u);
  // The first attempt after the hour logs again.
  runUntil(60min + kMaxRetryDelay + 1s);
  EXPECT_EQ(lines->Count("Error handling decision", {"\tERROR\t", rpf}), 2u);
  EXPECT_EQ(lines->Count("Error handling decision", {"\tERROR\t", rpf, "\"failures_since\":"}), 1u);

  {
    std::lock_guard<std::mutex> l(mu);
    failWrites.clear();
  }
  const int before = attempts;
  runUntil(60min + 2 * kMaxRetryDelay + 2s);
  EXPECT_EQ(attempts, before + 1);
  EXPECT_EQ(lines->Count("Decision marked as succeed", {rpf}), 1u);
  EXPECT_EQ(decisions->Length(), 0);
  EXPECT_EQ(fs::file_size(userPath + "/home/a.txt"), 2u);

  // A new version that cannot be made either: its first failure is logged.
  ASSERT_FALSE(Put("/home/a.txt", "version 2", std::nullopt, sub));
  Refresh();
  {
    std::lock_guard<std::mutex> l(mu);
    failWrites = {"/home/a.txt"};
  }
  ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(Execute(ds[0]), Outcome::Retried);
  EXPECT_EQ(lines->Count("Error handling decision", {"\tERROR\t", rpf}), 3u);
}

// A placeholder whose data is not here, moved locally to a path the service
// does not hold while its remote item went to the trash (the move could not
// reach the service, nor be undone), cannot be uploaded: it follows the
// remote deletion rather than asking for its data forever. A service that
// cannot say whether it holds the path deletes nothing.
TEST_F(Executor, APlaceholderWhoseDataIsGoneRemotelyFollowsTheDeletion) {
  ASSERT_FALSE(Put("/home/a.docx", "the only copy", std::nullopt, sub));
  ASSERT_FALSE(Srv()->MakeFolder("/home/dir", sub));
  Refresh();
  Sync();
  const std::string moved = userPath + "/home/dir/a.docx";
  fs::rename(userPath + "/home/a.docx", moved);
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(moved);
    ASSERT_TRUE(h.ok());
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info->OnDiskDataSize, 0) << "the data stays on the service";
  }
  ASSERT_FALSE(Srv()->Move("/home/a.docx", "/trash", "", sub));
  Refresh();
  Record("/home/dir/a.docx", false);

  testserver::Faults down;
  down.error_next = 1000;
  down.only_method = "GET";
  Srv()->SetFaults(down);
  auto out = Sync(1);
  Srv()->SetFaults({});
  EXPECT_EQ(out["/home/dir/a.docx"], Outcome::Retried);
  EXPECT_TRUE(fs::exists(moved));

  out = Sync();
  EXPECT_EQ(out["/home/dir/a.docx"], Outcome::Succeeded);
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(HasRec("/home/dir/a.docx"));
  EXPECT_EQ(Requests("POST", "/home/dir/a.docx") + Requests("PUT", "/home/dir/a.docx"), 0u) << "nothing to send";
  EXPECT_FALSE(Srv()->Stat("/home/dir/a.docx", sub));
  EXPECT_EQ(Srv()->ReadFile("/trash/a.docx", sub).value(), "the only copy");
  EXPECT_TRUE(Decisions().empty());
}

// A remote update never replaces local changes discovery has not recorded.
TEST_F(Executor, ARemoteUpdateLeavesUnrecordedLocalChanges) {
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));
  Refresh();
  Sync();
  WriteFile(userPath + "/home/a.txt", "mine");  // the platform clears its in-sync mark
  ASSERT_FALSE(Put("/home/a.txt", "theirs", std::nullopt, sub));
  Refresh();
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Flag, fsync::DecisionDownloadRemote);
  EXPECT_EQ(Execute(ds[0]), Outcome::Retried);
  EXPECT_EQ(ReadFile(userPath + "/home/a.txt"), "mine");
  // Recorded, it is a conflict that keeps both.
  Record("/home/a.txt", false);
  auto out = Sync();
  EXPECT_EQ(out["/home/a.txt"], Outcome::Succeeded);
  EXPECT_EQ(ReadFile(userPath + "/home/a (Local Conflict).txt"), "mine");
  EXPECT_EQ(Rec("/home/a.txt").Etag, MD5("theirs"));
  EXPECT_EQ(fs::file_size(userPath + "/home/a.txt"), 6u);
}

// Data is never lost: a conflict keeps the local bytes under the conflict
// name and brings the remote ones under the original name, whatever the
// local item was; identical content is no conflict.
TEST_F(Executor, ConflictsKeepBothContents) {
  ASSERT_FALSE(Put("/home/placeholder.txt", "v1", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/notes", "v1", std::nullopt, sub));
  Refresh();
  Sync();
  // An edited placeholder, a file already with an older conflict copy, a
  // new local file where the remote one appeared, and the same bytes on
  // both sides.
  WriteFile(userPath + "/home/placeholder.txt", "local edit");
  WriteFile(userPath + "/home/notes", "local notes");
  WriteFile(userPath + "/home/notes (Local Conflict)", "an older conflict");
  WriteFile(userPath + "/home/plain.txt", "local plain");
  WriteFile(userPath + "/home/same.txt", "same bytes");
  for (auto rp : {"/home/placeholder.txt", "/home/notes", "/home/plain.txt", "/home/same.txt"}) Record(rp, false);
  Record("/home/notes (Local Conflict)", false);
  ASSERT_FALSE(Put("/home/placeholder.txt", "remote edit", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/notes", "remote notes", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/plain.txt", "remote plain", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/same.txt", "same bytes", std::nullopt, sub));
  Refresh();

  auto ds = Decisions();
  std::set<std::string> conflicts;
  for (auto& d : ds) {
    if (d.Flag == fsync::DecisionConflict) conflicts.insert(d.RelativePath);
  }
  EXPECT_EQ(conflicts, (std::set<std::string>{"/home/placeholder.txt", "/home/notes", "/home/plain.txt",
                                               "/home/same.txt"}));
  auto out = Sync();
  for (auto& [rp, o] : out) EXPECT_EQ(o, Outcome::Succeeded) << rp << " " << Name(o);

  struct Want {
    std::string copy, local, remoteRP, remote;
  } want[] = {
      {"/home/placeholder (Local Conflict).txt", "local edit", "/home/placeholder.txt", "remote edit"},
      {"/home/notes (Local Conflict) (2)", "local notes", "/home/notes", "remote notes"},
      {"/home/plain (Local Conflict).txt", "local plain", "/home/plain.txt", "remote plain"},
  };
  for (auto& w : want) {
    SCOPED_TRACE(w.copy);
    EXPECT_EQ(ReadFile(userPath + w.copy), w.local);
    EXPECT_EQ(PlaceholderInfo(userPath + w.copy).error().Is(cfapi::ErrNotACloudFile()), true)
        << "the copy is an ordinary local file";
    EXPECT_EQ(Rec(w.remoteRP).Etag, MD5(w.remote));
    EXPECT_EQ(fs::file_size(userPath + w.remoteRP), w.remote.size());
    EXPECT_EQ(*Srv()->ReadFile(w.remoteRP, sub), w.remote) << "the service keeps its version";
    EXPECT_GE(lines->Count("Conflict at", {RPField(w.remoteRP)}), 1u);
  }
  EXPECT_EQ(ReadFile(userPath + "/home/notes (Local Conflict)"), "an older conflict");
  EXPECT_EQ(ReadFile(userPath + "/home/same.txt"), "same bytes");
  EXPECT_FALSE(fs::exists(userPath + "/home/same (Local Conflict).txt"));
  EXPECT_EQ(Rec("/home/same.txt").Commited, fsync::CommitedYes);
  EXPECT_EQ(Rec("/home/same.txt").Etag, MD5("same bytes"));
  for (auto& r : Srv()->Requests()) EXPECT_EQ(r.path.find("Local Conflict"), std::string::npos) << r.path;
}

// The same bytes on both sides are taken as synchronised only if the file
// still holds them when it is marked so: a write landing between the
// comparison and the mark, recorded by discovery meanwhile or not yet,
// survives the next remote update.
TEST_F(Executor, AWriteDuringTheSameContentCheckIsKept) {
  struct Case {
    std::string rp;
    bool recordedMeanwhile;
  } cases[] = {{"/home/unrecorded.txt", false}, {"/home/recorded.txt", true}};
  for (auto& c : cases) ASSERT_FALSE(Put(c.rp, "v1", std::nullopt, sub));
  Refresh();
  Sync();
  for (auto& c : cases) {
    WriteFile(userPath + c.rp, "same bytes");
    Record(c.rp, false);
    ASSERT_FALSE(Put(c.rp, "same bytes", std::nullopt, sub));
    std::lock_guard<std::mutex> l(mu);
    afterSameContent[c.rp] = [this, c] {
      WriteFile(userPath + c.rp, "a later edit");
      if (c.recordedMeanwhile) Record(c.rp, false);
    };
  }
  Refresh();
  for (auto& d : Decisions()) {
    ASSERT_EQ(d.Flag, fsync::DecisionConflict) << d.RelativePath;
    Execute(d);
  }
  for (auto& c : cases) ASSERT_FALSE(Put(c.rp, "theirs", std::nullopt, sub));
  Refresh();
  Sync();
  // Discovery gets to it in the end.
  for (auto& c : cases) Record(c.rp, false);
  Sync();
  for (auto& c : cases) {
    SCOPED_TRACE(c.rp);
    const std::string local = userPath + c.rp;
    const std::string copy = ConflictName(local);
    // A placeholder without its data holds nothing of the edit.
    auto info = PlaceholderInfo(local);
    const bool whole = !info || info->OnDiskDataSize == static_cast<int64_t>(fs::file_size(local));
    const bool kept = (whole && ReadFile(local) == "a later edit") ||
                      (fs::exists(copy) && ReadFile(copy) == "a later edit") ||
                      *Srv()->ReadFile(c.rp, sub) == "a later edit";
    EXPECT_TRUE(kept) << "service: " << *Srv()->ReadFile(c.rp, sub);
  }
}

// A placeholder whose data is not here holds no local work, even when its
// record went uncommitted (the client stopped between updating the
// placeholder and its record): the remote version replaces it. Renaming it
// aside instead would raise the platform's rename notice, and the session
// would carry the conflict name to the service as a user's move.
TEST_F(Executor, AConflictOverAPlaceholderWithoutItsDataTakesTheRemoteVersion) {
  ASSERT_FALSE(Put("/home/f5.txt", "v1", std::nullopt, sub));
  Refresh();
  Sync();
  const std::string local = userPath + "/home/f5.txt";
  ASSERT_EQ(PlaceholderInfo(local)->OnDiskDataSize, 0);
  // The record as of an older version; discovery then finds the disk's.
  userdb::FileSystemItemUpdate older;
  older.Size = 1;
  ASSERT_TRUE(store->UpdateFileSystemItem("/home/f5.txt", older).ok());
  Record("/home/f5.txt", false);
  ASSERT_EQ(Rec("/home/f5.txt").Commited, fsync::CommitedNo);
  ASSERT_FALSE(Put("/home/f5.txt", "remote edit", std::nullopt, sub));
  Refresh();

  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  ASSERT_EQ(ds[0].Flag, fsync::DecisionConflict);
  EXPECT_EQ(Execute(ds[0]), Outcome::Succeeded);
  EXPECT_FALSE(fs::exists(userPath + "/home/f5 (Local Conflict).txt"));
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(fs::file_size(local), 11u);
  EXPECT_EQ(Rec("/home/f5.txt").Etag, MD5("remote edit"));
  EXPECT_EQ(Rec("/home/f5.txt").Commited, fsync::CommitedYes);
  EXPECT_TRUE(ownRenames.empty());
  EXPECT_EQ(*Srv()->ReadFile("/home/f5.txt", sub), "remote edit");
  for (auto& r : Srv()->Requests()) EXPECT_EQ(r.path.find("Local Conflict"), std::string::npos) << r.path;
  EXPECT_TRUE(Decisions().empty());
}

// A folder set aside for a conflict is renamed, and the session is told
// first: its rename notice is the executor's, not a user's move.
TEST_F(Executor, AFolderSetAsideIsAnnouncedAsTheExecutorsOwnRename) {
  Sync();
  fs::create_directories(userPath + "/home/d");
  WriteFile(userPath + "/home/d/mine.txt", "mine");
  Record("/home/d", true);
  Record("/home/d/mine.txt", false);
  ASSERT_FALSE(Put("/home/d", "remote file", std::nullopt, sub));
  Refresh();
  auto out = Sync();
  EXPECT_EQ(out["/home/d"], Outcome::Succeeded);
  EXPECT_EQ(ReadFile(userPath + "/home/d (Local Conflict)/mine.txt"), "mine");
  EXPECT_TRUE(fs::is_regular_file(userPath + "/home/d"));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(ownRenames, (std::vector<std::pair<std::string, std::string>>{{"/home/d", "/home/d (Local Conflict)"}}));
}

TEST_F(Executor, FolderAndFileReplaceEachOther) {
  ASSERT_FALSE(Put("/home/x/inner.txt", "inner", std::nullopt, sub));
  ASSERT_FALSE(Srv()->MakeFolder("/home/y", sub));
  Refresh();
  Sync();
  ASSERT_FALSE(Srv()->Remove("/home/x", sub));
  ASSERT_FALSE(Put("/home/x", "now a file", std::nullopt, sub));
  Refresh();
  auto out = Sync();
  EXPECT_EQ(out["/home/x"], Outcome::Succeeded);
  EXPECT_TRUE(fs::is_regular_file(userPath + "/home/x"));
  EXPECT_EQ(Rec("/home/x").Etag, MD5("now a file"));
  EXPECT_FALSE(HasRec("/home/x/inner.txt"));
}

TEST_F(Executor, AnInvalidDecisionIsDropped) {
  ASSERT_FALSE(Put("/home/a.txt", "v1", std::nullopt, sub));
  Refresh();
  auto ds = Decisions();
  auto it = std::find_if(ds.begin(), ds.end(), [](auto& d) { return d.RelativePath == "/home/a.txt"; });
  ASSERT_NE(it, ds.end());
  fsync::Decision stale = *it;
  stale.RemoteValidEtag = "0123";
  EXPECT_EQ(Execute(stale), Outcome::Failed);
  EXPECT_EQ(lines->Count("Decision is not valid anymore", {RPField("/home/a.txt")}), 1u);
  EXPECT_FALSE(fs::exists(userPath + "/home/a.txt"));
}

// A folder deleted on the service while a file in it was being edited: the
// deletion taken before the edit was recorded fails, and the folder is made
// on the service again to take the edit.
TEST_F(Executor, AFolderDeletedRemotelyWhileAFileInItChangesIsMadeAgain) {
  ASSERT_FALSE(Put("/home/d/a.txt", "v1", std::nullopt, sub));
  ASSERT_FALSE(Put("/home/d/b.txt", "b", std::nullopt, sub));
  Refresh();
  Sync();
  ASSERT_FALSE(Srv()->Remove("/home/d", sub));
  Refresh();
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  ASSERT_EQ(ds[0].Flag, fsync::DecisionDeleteLocal);
  ASSERT_EQ(ds[0].RelativePath, "/home/d");
  WriteFile(userPath + "/home/d/a.txt", "an edit");
  Record("/home/d/a.txt", false);  // discovery, before the deletion is carried out
  EXPECT_EQ(Execute(ds[0]), Outcome::Failed);
  EXPECT_EQ(lines->Count("Decision is not valid anymore", {RPField("/home/d")}), 1u);
  EXPECT_EQ(Checks(), std::vector<std::string>{"/home"}) << "the folder's own entry is checked again";
  Sync();
  Refresh();
  Sync();
  EXPECT_EQ(*Srv()->ReadFile("/home/d/a.txt", sub), "an edit");
  EXPECT_EQ(ReadFile(userPath + "/home/d/a.txt"), "an edit");
  EXPECT_FALSE(fs::exists(userPath + "/home/d/b.txt")) << "the unchanged file follows the deletion";
  Refresh();
  for (auto& d : Decisions()) ADD_FAILURE() << "left: " << d.RelativePath << " " << fsync::ToString(d.Flag);
}

// A check that listed a folder's parent before the folder was made emits its
// creation again once it is done; that stale decision fails and takes the
// pending decisions below it along. Nothing else would look at the folder
// again during the first sync, so its failure must bring a check of it.
TEST_F(Executor, AStaleFolderDecisionBringsBackWhatItsFailureDropped) {
  ASSERT_FALSE(Put("/home/f/a.txt", "alpha", std::nullopt, sub));
  Refresh();
  auto ds = Decisions();
  auto find = [&](const std::string& rp) {
    auto it = std::find_if(ds.begin(), ds.end(), [&](auto& d) { return d.RelativePath == rp; });
    EXPECT_NE(it, ds.end()) << rp;
    return it == ds.end() ? fsync::Decision{} : *it;
  };
  const fsync::Decision folder = find("/home/f"), file = find("/home/f/a.txt");
  ASSERT_EQ(folder.Flag, fsync::DecisionCreateDirLocal);
  for (auto& d : ds) {
    if (!d.RelativePath.starts_with("/home/f")) {
      ASSERT_EQ(Execute(d), Outcome::Succeeded) << d.RelativePath;
    }
  }
  ASSERT_EQ(Execute(folder), Outcome::Succeeded);
  Checks();

  ASSERT_FALSE(decisions->Add(ctx, file));
  ASSERT_FALSE(decisions->Add(ctx, folder));
  auto got = decisions->GetNext(ctx);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->RelativePath, "/home/f") << "the folder goes first";
  auto item = queuex::NewUniqueQueueItem(*got);
  ASSERT_TRUE(item.ok());
  executor->HandleDecisionNotUpload(ctx, *item);
  EXPECT_EQ(lines->Count("Decision is not valid anymore", {RPField("/home/f")}), 1u);
  EXPECT_EQ(decisions->Length(), 0) << "the file's decision went with the folder's";

  EXPECT_EQ(Checks(), std::vector<std::string>{"/home/f"});
  auto again = Decisions("/home/f");
  ASSERT_EQ(again.size(), 1u) << "the check emits the dropped decision again";
  EXPECT_TRUE(again[0].Same(file));
}

TEST_F(Executor, AnExistingRecordOfANewFolderIsOnlyUpdated) {
  Sync();
  fs::create_directories(userPath + "/home/both");
  Record("/home/both", true);
  ASSERT_FALSE(Srv()->MakeFolder("/home/both", sub));
  Refresh();
  auto ds = Decisions();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Flag, fsync::DecisionCreateDirLocal);
  EXPECT_EQ(Execute(ds[0]), Outcome::Succeeded);
  EXPECT_EQ(Rec("/home/both").Commited, fsync::CommitedYes);
  EXPECT_EQ(lines->Count("Directory created locally", {RPField("/home/both")}), 0u);
}

}  // namespace
}  // namespace decision

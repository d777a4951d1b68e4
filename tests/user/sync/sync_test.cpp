// An account really syncing: the real session with the product's executor,
// hydration policy, worker pools and on-demand download, over the reference
// service (TLS), a real item store and the cloud-files stand-in in a
// temporary home. Discovery is a scanner the test runs after working in the
// folder. Every scenario runs on a well-behaved service and once more on one
// that fails, drops, truncates, refuses tokens and lags, and must end in the
// same state.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

#include "config/config.h"
#include "config/testhome.h"
#include "user/fixture.h"
#include "user/scanner.h"
#include "user/user.h"
#include "x/windowsx/cfapi/platform.h"
#include "x/windowsx/cred/credentials.h"

namespace user {
namespace {

using namespace usertest;
namespace fsync = ::vantry::fsync;

struct Weather {
  const char* name;
  testserver::Faults faults;
};

testserver::Faults Stormy() {
  testserver::Faults f;
  f.error_rate = 0.05;
  f.drop_rate = 0.03;
  f.truncate_rate = 0.05;
  f.unauthorized_next = 4;
  f.latency = 20ms;
  f.seed = 7;
  return f;
}

class Sync : public ::testing::TestWithParam<Weather> {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    std::string why;
    if (!cfapi::standin::Supported(home.path(), &why)) GTEST_SKIP() << why;
    setenv("VANTRY_REGISTRY_HIVE", (home.path() + "/registry.json").c_str(), 1);
    lines = std::make_shared<Lines>();
    logx::Config cfg;
    cfg.level = std::getenv("VANTRY_TEST_DEBUG") ? logx::Level::Debug : logx::Level::Info;
    cfg.sinks = {lines};
    log = logx::Logger(cfg);
    sub = NewServiceAccount("sync");
    userPath = fs::canonical(home.path()).string() + "/Torvanel-Vantry/" + sub;
  }

  void TearDown() override {
    Srv()->SetFaults({});
    if (cancel) {
      cancel();
      EXPECT_TRUE(wg.WaitFor(60s)) << "the session did not stop";
    }
    unsetenv("VANTRY_REGISTRY_HIVE");
    if (HasFailure() || std::getenv("VANTRY_TEST_DUMP")) {
      for (auto& l : lines->All()) std::cerr << l;
    }
  }

  // Starts the session; its first sync is done when this returns.
  void Start() {
    const size_t before = lines->Count("Initial sync done");
    Launch();
    ASSERT_TRUE(Eventually([&] { return lines->Count("Initial sync done") > before; }, 120s));
  }

  // Starts the session and returns at once.
  void Launch() {
    auto t = Srv()->IssueTokens(sub);
    config::Token tok;
    tok.AccessToken = t.access_token;
    tok.RefreshToken = t.refresh_token;
    tok.TokenType = "Bearer";
    // Past its time as far as the client knows (the service still takes
    // it): a 401 then brings a real refresh. A token the client believes
    // valid is handed back as it is on a forced refresh, which only ends
    // after the provider's time-out.
    tok.Expiry = std::chrono::system_clock::now() - 1s;
    tok.Domain = Srv()->Domain();
    tok.Email = "user@example.com";
    auto users = config::NewUsersDB(windowsx::NewMemoryStore());
    ASSERT_TRUE(users->SaveToken(tok).ok());
    Options opt;
    if (!realDiscovery) opt.components.NewDiscover = [this](const contextx::Context&, syncx::WaitGroup&,
                                        discover::Opts o) -> errx::Result<std::shared_ptr<discover::Handle>> {
      scanner = std::make_shared<Scanner>(std::move(o));
      return std::shared_ptr<discover::Handle>(scanner);
    };
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    Srv()->ClearRequests();
    Srv()->SetFaults(GetParam().faults);
    nq = std::make_shared<notify::Queue>();
    ASSERT_FALSE(New(ctx, wg, log, sub, users, [this] { return pinned.load(); }, nq, opt));
  }

  // Stops the session in order, as quitting the program does.
  void Stop() {
    cancel();
    ASSERT_TRUE(wg.WaitFor(60s)) << "the session did not stop";
    cancel = nullptr;
  }

  std::string Local(const std::string& rp) { return userPath + rp; }

  // Waits (generously: a stormy service makes everything retry) until pred
  // holds.
  bool Soon(const std::function<bool()>& pred) { return Eventually(pred, 120s); }

  // Whether the local item at rp is a placeholder with the service's size
  // and, once opened, the service's bytes.
  bool SameAsService(const std::string& rp) {
    auto remote = Srv()->ReadFile(rp, sub);
    std::error_code ec;
    if (!remote || fs::file_size(Local(rp), ec) != remote->size() || ec) return false;
    // A program opens it; it tries again if the service failed it.
    for (int i = 0; i < 20 && Hydrate(Local(rp)); ++i) std::this_thread::sleep_for(50ms);
    return MD5(ReadFile(Local(rp))) == MD5(*remote);
  }

  static uintmax_t Size(const std::string& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? uintmax_t(-1) : n;
  }

  bool RemoteHas(const std::string& rp, const std::string& content) {
    auto r = Srv()->ReadFile(rp, sub);
    return r && *r == content;
  }

  size_t Deletions() {
    size_t n = 0;
    for (auto& r : Srv()->Requests()) {
      if (r.status != 200) continue;
      n += r.method == "DELETE" || (r.method == "PATCH" && r.body.find("\"/trash\"") != std::string::npos);
    }
    return n;
  }

  // Puts a file on the service with its folders.
  void Put(const std::string& rp, const std::string& content) {
    ASSERT_FALSE(Srv()->MakeFolder(std::string(tools::ParentRPath(rp)), sub));
    ASSERT_FALSE(Srv()->PutFile(rp, content, std::nullopt, sub));
  }

  TempHome home;
  std::shared_ptr<Lines> lines;
  logx::Logger log;
  std::string sub, userPath;
  std::atomic<bool> pinned{false};
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  std::shared_ptr<Scanner> scanner;
  notify::QueuePtr nq;
  bool realDiscovery = false;  // the product's discovery instead of the scanner
};

TEST_P(Sync, ARemoteTreeBecomesPlaceholdersThatOpenWithTheServiceBytes) {
  const int64_t t0 = 1690000000000000000;
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(Srv()->MakeFolder("/home/docs/sub" + std::to_string(i % 2), sub));
    ASSERT_FALSE(Srv()->PutFile("/home/docs/sub" + std::to_string(i % 2) + "/f" + std::to_string(i),
                                Bytes(1000 * i + 10, i), t0 + i, sub));
  }
  ASSERT_FALSE(Srv()->PutFile("/home/big.bin", Bytes(3 << 20, 99), t0, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/big.bin")) && fs::exists(Local("/home/docs/sub1/f5")); }));
  for (int i = 0; i < 6; ++i) {
    const std::string rp = "/home/docs/sub" + std::to_string(i % 2) + "/f" + std::to_string(i);
    SCOPED_TRACE(rp);
    ASSERT_TRUE(Soon([&] { return fs::exists(Local(rp)); }));
    EXPECT_EQ(fs::file_size(Local(rp)), size_t(1000 * i + 10));
    EXPECT_EQ(std::chrono::file_clock::to_sys(fs::last_write_time(Local(rp))).time_since_epoch(),
              std::chrono::nanoseconds((t0 + i) / 100 * 100));
    EXPECT_EQ(PlaceholderInfo(Local(rp))->OnDiskDataSize, 0) << "nothing downloaded before it is opened";
  }
  EXPECT_TRUE(SameAsService("/home/big.bin"));
  EXPECT_TRUE(SameAsService("/home/docs/sub0/f2"));
}

TEST_P(Sync, LocalWorkReachesTheService) {
  ASSERT_FALSE(Srv()->PutFile("/home/old.txt", "old", std::nullopt, sub));
  ASSERT_FALSE(Srv()->PutFile("/home/edit.txt", "before", std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/edit.txt")) && fs::exists(Local("/home/old.txt")); }));
  fs::create_directories(Local("/home/made/inner"));
  WriteFile(Local("/home/made/new.txt"), "created here");
  WriteFile(Local("/home/edit.txt"), "after, longer");
  fs::remove(Local("/home/old.txt"));
  ASSERT_FALSE(scanner->Rescan());
  EXPECT_TRUE(Soon([&] {
    return RemoteHas("/home/made/new.txt", "created here") && RemoteHas("/home/edit.txt", "after, longer") &&
           Srv()->Stat("/home/made/inner", sub) && !Srv()->Stat("/home/old.txt", sub);
  }));
  EXPECT_EQ(Srv()->List("/trash", sub).size(), 1u) << "the deleted file waits in the trash";
  EXPECT_EQ(ReadFile(Local("/home/edit.txt")), "after, longer");
}

TEST_P(Sync, RemoteWorkReachesTheDisk) {
  ASSERT_FALSE(Srv()->PutFile("/home/edit.txt", "v1", std::nullopt, sub));
  ASSERT_FALSE(Srv()->PutFile("/home/gone.txt", "x", std::nullopt, sub));
  ASSERT_FALSE(Srv()->MakeFolder("/home/moving/deep", sub));
  ASSERT_FALSE(Srv()->PutFile("/home/moving/deep/m.txt", "moved", std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/moving/deep/m.txt")) && fs::exists(Local("/home/gone.txt")); }));
  Put("/home/new/n.txt", "new remotely");
  ASSERT_FALSE(Srv()->PutFile("/home/edit.txt", "version two", std::nullopt, sub));
  ASSERT_FALSE(Srv()->Remove("/home/gone.txt", sub));
  ASSERT_FALSE(Srv()->Move("/home/moving", "/home/new", "", sub));
  EXPECT_TRUE(Soon([&] {
    return fs::exists(Local("/home/new/n.txt")) && fs::exists(Local("/home/new/moving/deep/m.txt")) &&
           !fs::exists(Local("/home/gone.txt")) && !fs::exists(Local("/home/moving")) &&
           Size(Local("/home/edit.txt")) == 11;
  }));
  EXPECT_TRUE(SameAsService("/home/edit.txt"));
  EXPECT_TRUE(SameAsService("/home/new/moving/deep/m.txt"));
  EXPECT_EQ(Deletions(), 0u);
}

// Runs a program to its end; its exit code.
int RunProgram(std::vector<std::string> args) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// cp copies what SEEK_DATA calls a hole as zeros without reading it, and a
// placeholder whose data is missing is one hole: its copy inside the account
// must still reach the service with the real bytes.
TEST_P(Sync, AnotherProgramsCopyOfAPlaceholderUploadsTheRealBytes) {
  auto mode = cfapi::standin::OnAccessMode();
  if (mode.mode != cfapi::standin::OnAccess::Fetch) GTEST_SKIP() << "programs cannot wait for data here: " << mode.why;
  const std::string content = Bytes(300000, 17);
  ASSERT_FALSE(Srv()->PutFile("/home/orig.bin", content, std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/orig.bin")); }));
  ASSERT_EQ(PlaceholderInfo(Local("/home/orig.bin"))->OnDiskDataSize, 0);
  // cp fails when the service failed the fetch; its user tries again.
  int rc = -1;
  for (int i = 0; i < 20 && rc != 0; ++i) rc = RunProgram({"cp", Local("/home/orig.bin"), Local("/home/copy.bin")});
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(MD5(ReadFile(Local("/home/copy.bin"))), MD5(content));
  ASSERT_FALSE(scanner->Rescan());
  EXPECT_TRUE(Soon([&] { return Srv()->Stat("/home/copy.bin", sub).has_value(); }));
  auto uploaded = Srv()->ReadFile("/home/copy.bin", sub);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(MD5(*uploaded), MD5(content)) << (uploaded->find_first_not_of('\0') == std::string::npos ? "all zeros" : "");
}

// Data is never lost: both sides edited end with the local bytes in the
// conflict copy and the remote bytes under the original name.
TEST_P(Sync, BothSidesEditedKeepBothContents) {
  ASSERT_FALSE(Srv()->PutFile("/home/report.docx", "v1", std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/report.docx")); }));
  WriteFile(Local("/home/report.docx"), "my edit");
  ASSERT_FALSE(scanner->Rescan());
  ASSERT_FALSE(Srv()->PutFile("/home/report.docx", "their edit", std::nullopt, sub));
  EXPECT_TRUE(Soon([&] {
    return ReadFile(Local("/home/report (Local Conflict).docx")) == "my edit" &&
           Size(Local("/home/report.docx")) == 10;
  }));
  EXPECT_TRUE(SameAsService("/home/report.docx"));
  EXPECT_TRUE(RemoteHas("/home/report.docx", "their edit"));
  EXPECT_FALSE(Srv()->Stat("/home/report (Local Conflict).docx", sub)) << "the copy stays local";
  EXPECT_EQ(Deletions(), 0u);
}

TEST_P(Sync, PinningDownloadsAndUnpinningReleases) {
  const std::string content = Bytes(700000, 5);
  ASSERT_FALSE(Srv()->PutFile("/home/p.bin", content, std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/p.bin")); }));
  const std::string p = Local("/home/p.bin");
  auto onDisk = [&] {
    auto i = PlaceholderInfo(p);
    return i ? i->OnDiskDataSize : -1;
  };
  EXPECT_EQ(onDisk(), 0);

  // "Always keep on this device": the platform sets the pin, discovery
  // queues a check.
  auto attrs = cfapi::standin::GetAttributes(p);
  ASSERT_TRUE(attrs.ok());
  ASSERT_FALSE(cfapi::standin::SetAttributes(
      p, (*attrs & ~cfapi::kAttrUnpinned) | cfapi::kAttrPinned));
  ASSERT_FALSE(scanner->QueueHydrationCheck("/home/p.bin"));
  ASSERT_TRUE(Soon([&] { return onDisk() == int64_t(content.size()); }));
  EXPECT_EQ(MD5(ReadFile(p)), MD5(content));
  EXPECT_EQ(PlaceholderInfo(p)->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);

  // "Free up space".
  attrs = cfapi::standin::GetAttributes(p);
  ASSERT_FALSE(cfapi::standin::SetAttributes(
      p, (*attrs & ~cfapi::kAttrPinned) | cfapi::kAttrUnpinned));
  ASSERT_FALSE(scanner->QueueHydrationCheck("/home/p.bin"));
  EXPECT_TRUE(Soon([&] { return onDisk() == 0; }));
  EXPECT_EQ(fs::file_size(p), content.size());
  EXPECT_EQ(Deletions(), 0u);
}

// Data is never lost: switching "Download My Folders automatically" while a
// sync runs changes pins and downloads, and deletes nothing anywhere.
TEST_P(Sync, SwitchingHomeDownloadsDeletesNothing) {
  pinned = true;
  std::set<std::string> files;
  for (int i = 0; i < 24; ++i) {
    std::string rp = "/home/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    Put(rp, Bytes(20000 + i, i));
    files.insert(rp);
  }
  Start();
  ASSERT_TRUE(Soon([&] { return lines->Count("Item created locally") >= 6; }));
  pinned = false;
  for (int i = 24; i < 30; ++i) {
    std::string rp = "/home/late/f" + std::to_string(i) + ".bin";
    Put(rp, Bytes(1000 + i, i));
    files.insert(rp);
  }
  ASSERT_TRUE(Soon([&] {
    for (auto& rp : files) {
      if (!fs::exists(Local(rp))) return false;
    }
    return true;
  }));
  // Pinned placeholders get their bytes; the others wait to be opened.
  EXPECT_TRUE(Soon([&] {
    for (auto& rp : files) {
      auto i = PlaceholderInfo(Local(rp));
      if (!i) return false;
      if (i->PinState == cfapi::CF_PIN_STATE_PINNED && i->OnDiskDataSize != int64_t(fs::file_size(Local(rp)))) {
        return false;
      }
    }
    return true;
  }));
  size_t pinnedCount = 0;
  for (auto& rp : files) {
    auto i = PlaceholderInfo(Local(rp));
    ASSERT_TRUE(i.ok());
    pinnedCount += i->PinState == cfapi::CF_PIN_STATE_PINNED;
    if (rp.rfind("/home/late", 0) == 0) { EXPECT_EQ(i->PinState, cfapi::CF_PIN_STATE_UNPINNED) << rp; }
    EXPECT_TRUE(Srv()->Stat(rp, sub)) << rp;
  }
  EXPECT_GE(pinnedCount, 6u);
  // A scan of the whole folder finds nothing to delete either; the marker
  // going up shows that its check has run.
  WriteFile(Local("/home/marker.txt"), "scanned");
  ASSERT_FALSE(scanner->Rescan());
  EXPECT_TRUE(Soon([&] { return RemoteHas("/home/marker.txt", "scanned"); }));
  EXPECT_EQ(Deletions(), 0u);
  EXPECT_EQ(lines->Count("Item deleted locally"), 0u);
  EXPECT_EQ(lines->Count("Item deleted remotely"), 0u);
  for (auto& rp : files) EXPECT_TRUE(fs::exists(Local(rp))) << rp;
}


// A placeholder the platform refuses to make is retried later; in between
// nothing reads its absence as the user deleting it.
std::atomic<bool> refuseCreates{false};
std::atomic<int> refusedCreates{0};
namespace cfp = cfapi::platform;
cfp::HRESULT RefusingCreate(cfp::PCWSTR base, cfp::CF_PLACEHOLDER_CREATE_INFO* infos, cfp::DWORD count,
                            uint32_t flags, cfp::DWORD* processed) {
  if (refuseCreates) {
    ++refusedCreates;
    if (processed) *processed = 0;
    return cfapi::kHrAccessDenied;
  }
  return cfapi::platform::DefaultTable().CfCreatePlaceholders(base, infos, count, flags, processed);
}

TEST_P(Sync, APlaceholderThatCannotBeMadeDeletesNothing) {
  static cfapi::platform::Functions table = cfapi::platform::DefaultTable();
  table.CfCreatePlaceholders = RefusingCreate;
  cfapi::platform::SetTableForTesting(&table);
  struct Restore {
    ~Restore() {
      refuseCreates = false;
      cfapi::platform::SetTableForTesting(nullptr);
    }
  } restore;
  ASSERT_FALSE(Srv()->PutFile("/home/kept.txt", "kept", std::nullopt, sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/kept.txt")); }));
  refuseCreates = true;
  Put("/home/later/refused.txt", "made remotely");
  ASSERT_FALSE(Srv()->PutFile("/home/refused.bin", "made remotely too", std::nullopt, sub));
  refusedCreates = 0;
  ASSERT_TRUE(Soon([&] { return refusedCreates >= 2; }));
  // Discovery looks at the folder while the items are still missing.
  ASSERT_FALSE(scanner->Rescan());
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(scanner->Rescan());
  refuseCreates = false;
  EXPECT_TRUE(Soon([&] {
    return fs::exists(Local("/home/later/refused.txt")) && fs::exists(Local("/home/refused.bin"));
  }));
  EXPECT_TRUE(Srv()->Stat("/home/later/refused.txt", sub));
  EXPECT_TRUE(Srv()->Stat("/home/refused.bin", sub));
  EXPECT_EQ(Deletions(), 0u);
}

// Moving a file whose data is not here must not download and upload it
// again, nor delete it: the service moves it.
TEST_P(Sync, RenamingOrMovingAFileWithoutLocalDataIsAMoveOnTheService) {
  realDiscovery = true;
  const std::string content = Bytes(300000, 3);
  Put("/home/a/doc.bin", content);
  ASSERT_FALSE(Srv()->MakeFolder("/home/b", sub));
  Start();
  ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/a/doc.bin")) && fs::exists(Local("/home/b")); }));
  ASSERT_EQ(PlaceholderInfo(Local("/home/a/doc.bin"))->OnDiskDataSize, 0);

  fs::rename(Local("/home/a/doc.bin"), Local("/home/a/renamed.bin"));
  EXPECT_TRUE(Soon([&] { return RemoteHas("/home/a/renamed.bin", content) && !Srv()->Stat("/home/a/doc.bin", sub); }));
  fs::rename(Local("/home/a/renamed.bin"), Local("/home/b/renamed.bin"));
  EXPECT_TRUE(Soon([&] { return RemoteHas("/home/b/renamed.bin", content) && !Srv()->Stat("/home/a/renamed.bin", sub); }));
  size_t uploads = 0;
  for (auto& r : Srv()->Requests()) uploads += !r.parts.empty();
  EXPECT_EQ(uploads, 0u) << "moved, not uploaded again";
  EXPECT_EQ(Deletions(), 0u);
  EXPECT_EQ(PlaceholderInfo(Local("/home/b/renamed.bin"))->OnDiskDataSize, 0) << "nothing downloaded";
}

// The account folder gone, emptied (its disk not mounted) or replaced by
// another: the session stops with an error the user sees and deletes
// nothing, on either side.
TEST_P(Sync, AMissingEmptiedOrReplacedFolderDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;
  };
  const Case cases[] = {
      {"missing", [](const std::string& f) { fs::remove_all(f); }},
      {"emptied",
       [](const std::string& f) {
         for (auto& e : fs::directory_iterator(f)) fs::remove_all(e.path());
       }},
      {"replaced",
       [](const std::string& f) {
         fs::rename(f, f + ".old");
         fs::create_directories(f);
         WriteFile(f + "/unrelated.txt", "another folder");
         fs::remove_all(f + ".old");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sub = NewServiceAccount(std::string("root-") + c.name);
    userPath = fs::canonical(home.path()).string() + "/Torvanel-Vantry/" + sub;
    Put("/home/docs/a.txt", "a");
    ASSERT_FALSE(Srv()->PutFile("/home/b.txt", "b", std::nullopt, sub));
    Start();
    ASSERT_TRUE(Soon([&] { return fs::exists(Local("/home/docs/a.txt")) && fs::exists(Local("/home/b.txt")); }));
    Stop();
    c.change(userPath);

    const size_t errorsBefore = lines->Count("Error the account folder cannot be synced");
    Launch();
    const bool stopped = wg.WaitFor(60s);
    EXPECT_TRUE(stopped) << "the session kept running";
    if (!stopped) {
      // Let it do what it would with the folder it found.
      (void)scanner->Rescan();
      Eventually([&] { return Deletions() > 0; }, 15s);
      Stop();
    }
    cancel = nullptr;
    EXPECT_EQ(lines->Count("Error the account folder cannot be synced"), errorsBefore + 1);
    bool shown = false;
    while (nq->Len() > 0) {
      auto it = nq->Recv(contextx::Background());
      shown = shown || (it && std::holds_alternative<notify::SyncError>(it->Payload));
    }
    EXPECT_TRUE(shown) << "the user is told";
    EXPECT_TRUE(Srv()->Stat("/home/docs/a.txt", sub));
    EXPECT_TRUE(Srv()->Stat("/home/b.txt", sub));
    EXPECT_EQ(Deletions(), 0u);
  }
}

// Quitting in the middle of a sync (downloads, placeholders and uploads in
// flight) and starting again finishes the work without conflict copies.
TEST_P(Sync, StoppingMidSyncAndStartingAgainMakesNoConflictCopies) {
  pinned = true;
  std::set<std::string> files;
  for (int i = 0; i < 30; ++i) {
    std::string rp = "/home/r" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    Put(rp, Bytes(30000 + i, i));
    files.insert(rp);
  }
  Start();
  fs::create_directories(Local("/home/mine"));
  for (int i = 0; i < 15; ++i) {
    std::string rp = "/home/mine/m" + std::to_string(i) + ".txt";
    WriteFile(Local(rp), Bytes(20000 + i, 100 + i));
    files.insert(rp);
  }
  ASSERT_FALSE(scanner->Rescan());
  ASSERT_TRUE(Soon([&] { return lines->Count("Item created locally") >= 5; }));
  Stop();

  Start();
  ASSERT_FALSE(scanner->Rescan());
  EXPECT_TRUE(Soon([&] {
    for (auto& rp : files) {
      if (!fs::exists(Local(rp)) || !Srv()->Stat(rp, sub)) return false;
    }
    return true;
  }));
  for (auto& e : fs::recursive_directory_iterator(userPath)) {
    EXPECT_EQ(e.path().string().find("Conflict"), std::string::npos) << e.path();
  }
  EXPECT_EQ(lines->Count("Conflict at"), 0u);
  EXPECT_EQ(Deletions(), 0u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(RemoteHas("/home/mine/m" + std::to_string(i) + ".txt", Bytes(20000 + i, 100 + i))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Weather, Sync,
                         ::testing::Values(Weather{"calm", {}}, Weather{"stormy", Stormy()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace user

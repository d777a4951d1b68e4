// The hydration policy on a connected root of the stand-in, with an
// in-memory provider answering fetches and a real item store.
#include <gtest/gtest.h>

#include "testserver/jwt.h"
#include "user/hydration/hydration.h"
#include "x/windowsx/cfapi/standin_fixture.h"

namespace hydration {
namespace {

using namespace cfapi;
using namespace cfapi::standin_test;

class Policy : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sink = std::make_shared<logx::MemorySink>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {sink};
    log = logx::Logger(cfg);
    auto db = userdb::NewUserDB(sub, root);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    store = *db;
    paths = pathx::New(
        log, [](std::string_view) -> errx::Result<api::FolderChild> { return errx::Error::New("none"); }, root,
        sub);
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    shell::Options so;
    so.clock = &shellClock;
    shellStatus = shell::New(ctx, wg, log, paths, sub, so);
    policy = New(Deps{log, shellStatus, paths, sub, store});
  }
  void TearDown() override {
    if (cancel) cancel();
    wg.Wait();
    if (store) store->Close();
    StandIn::TearDown();
  }

  size_t Fetches() { return provider.Seen().fetches.size(); }

  const std::string sub = "8d8f2f56-4f6c-4a59-8a6c-1b5e2b7f0a11";
  std::shared_ptr<logx::MemorySink> sink;
  logx::Logger log;
  std::shared_ptr<userdb::DB> store;
  std::shared_ptr<pathx::Handle> paths;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  syncx::FakeClock shellClock;
  std::shared_ptr<shell::Handle> shellStatus;
  std::shared_ptr<Handle> policy;
};

TEST_F(Policy, ContentFollowsThePinState) {
  enum Pin { Pinned, Unpinned, Unspecified };
  struct Case {
    const char* name;
    Pin pin;
    bool hydrated;       // all data on disk before the check
    bool providerFails;  // fetches are answered with an error
    bool want;
    int64_t onDiskAfter;  // -1: the whole file
    size_t fetches;
    const char* message;  // logged at Warn, or empty
  } cases[] = {
      {"pinned-local", Pinned, true, false, true, -1, 0, ""},
      {"pinned-remote", Pinned, false, false, true, -1, 1, ""},
      {"pinned-failing", Pinned, false, true, false, 0, 1, "Error hydrating"},
      {"unpinned-local", Unpinned, true, false, true, 0, 0, ""},
      {"unpinned-remote", Unpinned, false, false, true, 0, 0, ""},
      {"unspecified", Unspecified, false, false, false, 0, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t size = 20000;
    uint32_t attrs = c.pin == Pinned ? kAttrPinned : c.pin == Unpinned ? kAttrUnpinned : 0;
    std::string p = Create(c.name, size, false, attrs);
    provider.Set(p, Pattern(size, 1));
    provider.mode = Provider::Mode::Serve;
    if (c.hydrated) {
      ASSERT_FALSE(Hydrate(p));
    }
    provider.mode = c.providerFails ? Provider::Mode::Error : Provider::Mode::Serve;
    const size_t before = Fetches();
    EXPECT_EQ(policy->CheckHydration(std::string("/") + c.name), c.want);
    EXPECT_EQ(Fetches() - before, c.fetches);
    auto info = Info(p);
    EXPECT_EQ(info.OnDiskDataSize, c.onDiskAfter < 0 ? size : c.onDiskAfter);
    EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
    if (*c.message) {
      EXPECT_TRUE(sink->HasMessage(c.message));
    }
  }
  provider.mode = Provider::Mode::Serve;
}

TEST_F(Policy, OrdinaryMissingAndTrashedItems) {
  std::ofstream(root + "/plain.txt") << "plain";
  EXPECT_TRUE(policy->CheckHydration("/plain.txt")) << "not a placeholder: nothing to do";
  EXPECT_FALSE(policy->CheckHydration("/missing.txt")) << "tried again later";
  EXPECT_FALSE(sink->HasMessage("Error opening file")) << "an absent item is no error";
  fs::create_directories(root + "/trash");
  Create("old.bin", 100, false, kAttrPinned, root + "/trash");
  EXPECT_TRUE(policy->CheckHydration("/trash/old.bin"));
  EXPECT_EQ(Fetches(), 0u);
}

// A hydration that fails half-way drops what did arrive: the next attempt
// fetches the whole file again, so its content is checked whole (a download
// whose bytes did not match the file's tag left its first pieces on disk,
// and the next attempt fetched only the rest).
TEST_F(Policy, AFailedHydrationDropsWhatArrived) {
  const int64_t size = 3 * int64_t(provider.chunk) + 100;
  std::string p = Create("half.bin", size, false, kAttrPinned);
  provider.Set(p, Pattern(size, 9));
  provider.mode = Provider::Mode::Partial;
  EXPECT_FALSE(policy->CheckHydration("/half.bin"));
  EXPECT_TRUE(sink->HasMessage("Error hydrating"));
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
  provider.mode = Provider::Mode::Serve;
  const size_t before = Fetches();
  EXPECT_TRUE(policy->CheckHydration("/half.bin"));
  auto seen = provider.Seen().fetches;
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().offset, 0) << "the whole file is fetched again";
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
}

// The in-sync mark comes back only for the content last synchronised: a
// program's unrecorded write keeps the platform's sign of the change.
TEST_F(Policy, TheInSyncMarkReturnsOnlyForSynchronisedContent) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    const std::string name = same ? "same.bin" : "changed.bin";
    std::string p = Create(name, 5, false, kAttrPinned);
    std::ofstream(p, std::ios::trunc) << (same ? "hello" : "HELLO");  // a program's write
    ASSERT_EQ(Info(p).InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
    userdb::FileSystemItem rec;
    rec.Name = name;
    rec.Size = 5;
    rec.Etag = testserver::HexMd5("hello");
    ASSERT_FALSE(store->CreateFileSystemItem("/" + name, rec));
    EXPECT_TRUE(policy->CheckHydration("/" + name));
    EXPECT_EQ(Info(p).InSyncState, same ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC);
  }
}

TEST_F(Policy, TreesAreHydratedWhenEveryFileIsLocal) {
  fs::create_directories(root + "/tree/a/b");
  std::ofstream(root + "/tree/plain.txt") << "plain";
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) {
    std::string base = root + "/tree" + (i % 3 == 0 ? "" : i % 3 == 1 ? "/a" : "/a/b");
    std::string p = Create("f" + std::to_string(i), 5000, false, 0, base);
    provider.Set(p, Pattern(5000, i));
    ASSERT_FALSE(Hydrate(p));
    files.push_back(p);
  }
  for (int i = 0; i < 12; ++i) fs::create_directories(root + "/tree/a/b/empty" + std::to_string(i));
  EXPECT_FALSE(policy->IsTreeHydrated("/tree"));
  EXPECT_FALSE(policy->IsTreeHydrated("/tree/f0"));
  EXPECT_FALSE(policy->IsTreeHydrated("/nowhere")) << "nothing there, nothing missing";

  ASSERT_FALSE(Dehydrate(files[29]));
  errx::Error err = policy->IsTreeHydrated("/tree");
  EXPECT_TRUE(err.SameAs(ErrTreeNotFullyHydrated())) << err.Text();
  EXPECT_EQ(err.Text(), "The tree is not fully hydrated");
  EXPECT_FALSE(policy->IsTreeHydrated("/tree/f0"));
}

}  // namespace
}  // namespace hydration

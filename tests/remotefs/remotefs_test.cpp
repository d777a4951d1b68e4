// The remote tree cache driven by a fake clock over an in-memory files API.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "remotefs/cache_fixture.h"
#include "remotefs/fake_api.h"
#include "remotefs/remotefs.h"
#include "x/httpx/httpx.h"

namespace remotefs {
namespace {

using testing::Entry;
using testing::FakeAPI;

class Cache : public testing::CacheFixture {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "remotefs_" + std::to_string(getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    userPath = dir + "/0b7a9a4e-5f7e-4d1b-9d59-3c7f2b8f6a10";
    api = std::make_shared<FakeAPI>();
    MakeLog();
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir);
  }

  void Start() {
    StartCache(
        api,
        [this](uint64_t cur, uint64_t total) {
          if (throwInStatus.exchange(false)) throw std::runtime_error("status callback failed");
          std::lock_guard<std::mutex> l(mu);
          progress.emplace_back(cur, total);
        },
        "0b7a9a4e-5f7e-4d1b-9d59-3c7f2b8f6a10");
  }

  std::set<std::string> ChildPaths(const std::string& p) {
    auto r = fs->GetChildren(p);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    std::set<std::string> out;
    if (r.ok())
      for (auto& c : *r) out.insert(c.RelativePath + (c.Dir ? "/" : ""));
    return out;
  }

  // "/" with home/ and a.txt; /home with docs/ and b.txt; /home/docs with c.txt.
  void BaseTree(int64_t t = 1000) {
    api->Put("/", {{"home", true}, {"a.txt", false, "ea"}}, t);
    api->Put("/home", {{"docs", true}, {"b.txt", false, "eb"}}, t);
    api->Put("/home/docs", {{"c.txt", false, "ec"}}, t);
  }

  std::shared_ptr<FakeAPI> api;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::atomic<bool> throwInStatus{false};
};

TEST_F(Cache, FirstCheckListsEverythingAndQueuesTheRoot) {
  BaseTree();
  Start();
  EXPECT_FALSE(fs->IsOnline());
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(fs->IsOnline());
  EXPECT_EQ(api->Calls("/"), 1);
  EXPECT_EQ(api->Calls("/home"), 1);
  EXPECT_EQ(api->Calls("/home/docs"), 1);
  EXPECT_EQ(Drain(), std::vector<std::string>{"/"});
  // Every folder reports (answers processed, requests so far).
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], std::make_pair(uint64_t{1}, uint64_t{2}));
    EXPECT_EQ(progress[1], std::make_pair(uint64_t{2}, uint64_t{3}));
    EXPECT_EQ(progress[2], std::make_pair(uint64_t{3}, uint64_t{3}));
  }
  EXPECT_EQ(ChildPaths("/"), (std::set<std::string>{"/home/", "/a.txt"}));
  EXPECT_EQ(ChildPaths("/home"), (std::set<std::string>{"/home/docs/", "/home/b.txt"}));
  EXPECT_TRUE(ChildPaths("/nowhere").empty());
  auto c = fs->GetChild("/home/docs/c.txt");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Etag, "ec");
  EXPECT_EQ(fs->GetChild("/home/zz").error().Text(), "Item /home/zz not found");
  EXPECT_EQ(fs->GetChild("/no/where").error().Text(), "Parent of /no/where not found");
  EXPECT_TRUE(sink->HasMessage("Starting remote fs"));

  // Nothing changed: one request, nothing queued.
  api->ResetCalls();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(api->TotalCalls(), 1);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(Cache, DeepChangeFetchesOnlyTheWayDown) {
  BaseTree();
  api->Put("/other", {{"deep", true}}, 1000);
  api->Put("/other/deep", {}, 1000);
  api->Put("/", {{"home", true}, {"a.txt", false, "ea"}, {"other", true}}, 1000);
  Start();
  ASSERT_TRUE(Tick());
  Drain();
  api->ResetCalls();

  // c.txt changes: every folder above it advances its sync time.
  api->Put("/home/docs", {{"c.txt", false, "ec2"}}, 2000);
  api->Put("/home", {{"docs", true}, {"b.txt", false, "eb"}}, 2000);
  api->Put("/", {{"home", true}, {"a.txt", false, "ea"}, {"other", true}}, 2000);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(api->Calls("/"), 1);
  EXPECT_EQ(api->Calls("/home"), 1);
  EXPECT_EQ(api->Calls("/home/docs"), 1);
  // A sibling is asked once, but its unchanged sync time stops the walk.
  EXPECT_EQ(api->Calls("/other"), 1);
  EXPECT_EQ(api->Calls("/other/deep"), 0);
  EXPECT_EQ(Drain(), std::vector<std::string>{"/home/docs"});
  EXPECT_EQ(fs->GetChild("/home/docs/c.txt")->Etag, "ec2");

  // Only a child's modification time: the tree follows, nothing is queued.
  api->Put("/home/docs", {{"c.txt", false, "ec2", std::nullopt, 99}}, 3000);
  api->Put("/home", {{"docs", true}, {"b.txt", false, "eb"}}, 3000);
  api->Put("/", {{"home", true}, {"a.txt", false, "ea"}, {"other", true}}, 3000);
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(fs->GetChild("/home/docs/c.txt")->ModifiedAt.UnixMilli(), 99);

  // A sync time that did not advance by a whole millisecond is no change.
  api->ResetCalls();
  api->Put("/", {{"home", true}, {"other", true}}, 3000);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(api->TotalCalls(), 1);
  EXPECT_EQ(fs->GetChildren("/")->size(), 3u);
}

TEST_F(Cache, ChangedPathsAreQueuedOncePerSubtree) {
  std::vector<std::string> list;
  const std::pair<const char*, bool> steps[] = {
      {"/a", true}, {"/a/b", false}, {"/a", false}, {"/ab", true}, {"/ab/c", false}, {"/b", true}, {"/", true},
      {"/x", false},
  };
  for (auto [p, added] : steps) EXPECT_EQ(AddChangedPath(list, p), added) << p;
  EXPECT_EQ(list, (std::vector<std::string>{"/a", "/ab", "/b", "/"}));
}

TEST_F(Cache, SiblingsWithACommonPrefixAreBothQueued) {
  api->Put("/", {{"a", true}, {"ab", true}}, 1000);
  api->Put("/a", {}, 1000);
  api->Put("/ab", {}, 1000);
  Start();
  ASSERT_TRUE(Tick());
  Drain();
  api->Put("/a", {{"x", false, "1"}}, 2000);
  api->Put("/ab", {{"y", false, "2"}}, 2000);
  api->Put("/", {{"a", true}, {"ab", true}}, 2000);
  ASSERT_TRUE(Tick());
  auto q = Drain();
  EXPECT_EQ(std::set<std::string>(q.begin(), q.end()), (std::set<std::string>{"/a", "/ab"}));
}

TEST_F(Cache, FolderTurnedFileLosesItsNode) {
  BaseTree();
  Start();
  ASSERT_TRUE(Tick());
  api->Put("/home", {{"docs", false, "now a file"}, {"b.txt", false, "eb"}}, 2000);
  api->Put("/", {{"home", true}, {"a.txt", false, "ea"}}, 2000);
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(ChildPaths("/home/docs").empty());
  EXPECT_EQ(ChildPaths("/home"), (std::set<std::string>{"/home/docs", "/home/b.txt"}));
}

TEST_F(Cache, OfflineReadersWaitUntilACheckSucceeds) {
  BaseTree();
  Start();
  ASSERT_TRUE(Tick());
  api->Fail("/", errx::Error::New("GET https://api.example/vantry/v1/files/: lookup: no such host"));
  ASSERT_FALSE(Tick());
  EXPECT_FALSE(fs->IsOnline());
  EXPECT_FALSE(sink->HasMessage("Error fetching item")) << "a missing network is not logged";
  api->Fail("/", errx::Error::WithCause(httpx::ErrProxyAuth(), "GET https://api.example/vantry/v1/files/: "
                                                               "The proxy asks for a user name and password"));
  ASSERT_FALSE(Tick());
  EXPECT_FALSE(sink->HasMessage("Error fetching item")) << "the proxy's refusal is logged where it comes in";
  auto pending = std::async(std::launch::async, [&] { return fs->GetChildren("/home"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  api->Fail("/", errx::Error::New("Bad status 502"));
  ASSERT_FALSE(Tick());
  EXPECT_TRUE(sink->HasMessage("Error fetching item"));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);

  api->Fail("/", {});
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(fs->IsOnline());
  auto r = pending.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(Drain().size() <= 1);
}

// A service that stays down is polled less and less often and its error is
// logged once an hour with the count held back, not at every check; the
// first check it answers brings back the one-second period, and the next
// outage is logged at once (it was polled and logged every second: 3600
// error lines an hour).
TEST_F(Cache, AServiceThatStaysDownIsPolledLessAndLoggedOnceAnHour) {
  using namespace std::chrono_literals;
  BaseTree();
  Start();
  ASSERT_TRUE(Tick());
  auto errors = [&] {
    std::vector<std::string> out;
    for (auto& l : sink->Lines())
      if (l.find("\tERROR\t") != std::string::npos && l.find("Error fetching item") != std::string::npos)
        out.push_back(l);
    return out;
  };
  api->Fail("/", errx::Error::New("GET https://api.example/vantry/v1/files/: Couldn't connect to server"));
  syncx::Duration elapsed{0};
  int checks = 0;
  auto runUntil = [&](syncx::Duration until) {
    while (elapsed < until) {
      ASSERT_FALSE(Tick());
      if (checks < kFastFailedChecks) {
        EXPECT_EQ(lastWait, 1s) << "a passing fault costs a second";
      }
      EXPECT_LE(lastWait, kMaxOfflinePoll);
      elapsed += lastWait;
      ++checks;
    }
  };
  runUntil(59min);
  EXPECT_FALSE(fs->IsOnline());
  EXPECT_LT(checks, 200);
  EXPECT_EQ(errors().size(), 1u);
  runUntil(61min);
  auto lines = errors();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"failures_since\":"), std::string::npos) << lines[1];

  api->Fail("/", {});
  ASSERT_TRUE(Tick());
  EXPECT_LE(lastWait, kMaxOfflinePoll);
  EXPECT_TRUE(fs->IsOnline());
  EXPECT_TRUE(sink->HasMessage("Remote service answers again"));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(lastWait, 1s);
  api->Fail("/", errx::Error::New("Bad status 502"));
  ASSERT_FALSE(Tick());
  EXPECT_EQ(errors().size(), 3u) << "a new outage is logged at once";
}

TEST_F(Cache, FailedCheckKeepsTheOldTree) {
  BaseTree();
  Start();
  ASSERT_TRUE(Tick());
  // A folder listed by its parent is a file by the time it is asked for.
  api->Put("/", {{"home", true}}, 2000);
  api->Put("/home", {{"docs", true}}, 2000);
  api->PutFile("/home/docs");
  ASSERT_FALSE(Tick());
  bool notAFolder = false;
  for (auto& l : sink->Lines())
    notAFolder |= l.find("Error fetching item") != std::string::npos && l.find("Item is not a folder") != std::string::npos;
  EXPECT_TRUE(notAFolder);
  // A folder that vanished between two requests fails silently.
  api->Put("/home/docs", {}, 2000);
  api->Put("/", {{"home", true}, {"new", true}}, 2000);
  size_t before = sink->Lines().size();
  ASSERT_FALSE(Tick());
  for (size_t i = before; i < sink->Lines().size(); ++i)
    EXPECT_EQ(sink->Lines()[i].find("Error fetching item"), std::string::npos);
  api->Put("/new", {}, 2000);
  ASSERT_TRUE(Tick());
  EXPECT_EQ(ChildPaths("/"), (std::set<std::string>{"/home/", "/new/"}));
  EXPECT_TRUE(ChildPaths("/home/docs").empty());
}

TEST_F(Cache, UnsafeNamesAreLeftOut) {
  api->Put("/", {{"..", true}, {"a/b", false, "x"}, {"ok", true}, {"bad\nname", true}, {"", false, "e"},
                 {"back\\slash", false, "e"}, {"Plan.pdf", false, "e", std::string("../../x")}},
           1000);
  api->Put("/ok", {}, 1000);
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(ChildPaths("/"), (std::set<std::string>{"/ok/"}));
  EXPECT_EQ(api->Calls("/.."), 0);
  EXPECT_EQ(api->TotalCalls(), 2);
  EXPECT_TRUE(sink->HasMessage("Skipping remote entry with an unsafe name"));
  const std::pair<std::string, bool> names[] = {
      {"x", true},   {"ünïcödé name.txt", true}, {".hidden", true}, {".", false},         {"..", false},
      {"", false},   {"a/b", false},             {"a\\b", false},   {std::string("a\0b", 3), false},
      {"tab\t", false}, {"del\x7f", false},
  };
  for (const auto& [n, safe] : names) EXPECT_EQ(IsSafeName(n), safe) << n;
}

TEST_F(Cache, ShareEntriesUseTheirLocalNames) {
  api->Put("/", {{"shares", true}}, 1000);
  api->Put("/shares", {{"Photos", true, "", std::string("1f0c")}, {"Plan.v2.pdf", false, "e", std::string("9a")}},
           1000);
  api->Put("/shares/1f0c", {{"p.jpg", false, "j"}}, 1000);
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(ChildPaths("/shares"), (std::set<std::string>{"/shares/1f0c/", "/shares/9a.pdf"}));
  EXPECT_EQ(ChildPaths("/shares/1f0c"), (std::set<std::string>{"/shares/1f0c/p.jpg"}));
  EXPECT_EQ(fs->GetChild("/shares/9a.pdf")->Name, "Plan.v2.pdf");
}

TEST_F(Cache, RestartFromTheCacheFileFetchesOnlyTheRoot) {
  BaseTree();
  Start();
  ASSERT_TRUE(Tick());
  Stop();
  EXPECT_TRUE(sink->HasMessage("Stopping remote fs"));
  EXPECT_TRUE(sink->HasMessage("Saving cache"));
  std::ifstream in(userPath + "-cache.json");
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.rfind("{\"Root\":{\"Folder\":{\"name\":\"/\",\"owner\":\"\",\"type\":\"folder\",", 0), 0u) << doc;
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ((std::filesystem::status(userPath + "-cache.json").permissions() & std::filesystem::perms::others_read),
            std::filesystem::perms::none);

  api->ResetCalls();
  Start();
  EXPECT_TRUE(sink->HasMessage("Starting remote fs"));
  ASSERT_TRUE(Tick());
  EXPECT_EQ(api->TotalCalls(), 1);
  EXPECT_EQ(api->Calls("/"), 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(ChildPaths("/home/docs"), (std::set<std::string>{"/home/docs/c.txt"}));
}

TEST_F(Cache, DamagedCacheFileCostsAFullListing) {
  BaseTree();
  for (const char* content : {"{\"Root\":{\"Folder\":{\"type\":7}}}", "{\"Root\":", "[1,2]"}) {
    std::ofstream(userPath + "-cache.json", std::ios::trunc) << content;
    api->ResetCalls();
    Start();
    ASSERT_TRUE(Tick());
    EXPECT_EQ(api->TotalCalls(), 3) << content;
    EXPECT_EQ(Drain(), std::vector<std::string>{"/"});
    Stop();
  }
  EXPECT_TRUE(sink->HasMessage("Error reading cache file, rebuilding-it"));
}

TEST_F(Cache, StoppedBeforeAnyCheck) {
  Start();
  Stop();
  EXPECT_TRUE(sink->HasMessage("No cache file rebuilding-it"));
  auto r = fs->GetChildren("/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Item / not found");
  std::ifstream in(userPath + "-cache.json");
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(doc, "{\"Root\":null}\n");
}

TEST_F(Cache, CrashedTaskRestartsWithItsState) {
  BaseTree();
  Start();
  throwInStatus = true;
  // The crash aborts the check; the restarted task checks again a second
  // later. Fetches hold timers of their own (their time limit), so the
  // ticker is looked for only once the restart is logged.
  EXPECT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !sink->HasMessage("Remote fs crashed! Restarting") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(sink->HasMessage("Remote fs crashed! Restarting"));
  bool withError = false;
  for (auto& line : sink->Lines())
    withError |= line.find("Remote fs crashed! Restarting") != std::string::npos &&
                 line.find("status callback failed") != std::string::npos;
  EXPECT_TRUE(withError);
  EXPECT_EQ(ChildPaths("/").size(), 2u);
  Stop();  // the count is released once: Wait returns, and nothing goes negative
  EXPECT_EQ(wg->Count(), 0);
}

TEST_F(Cache, AtMost80FetchesInFlight) {
  std::vector<Entry> kids;
  for (int i = 0; i < 200; ++i) {
    kids.push_back({"d" + std::to_string(i), true});
    api->Put("/d" + std::to_string(i), {}, 1000);
  }
  api->Put("/", kids, 1000);
  api->HoldUntil(static_cast<int>(maxGetMetadataRoutine));
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(api->MaxInFlight(), static_cast<int>(maxGetMetadataRoutine));
  EXPECT_EQ(fs->GetChildren("/")->size(), 200u);
}

// A folder with more sub-folders than the request and answer queues hold
// together: the check used to wait for room in the request queue while the
// fetches waited for room in the answer queue that only it empties.
TEST_F(Cache, AFolderWiderThanTheQueuesFinishesItsCheck) {
  queueCapacity = 4;
  std::vector<Entry> kids;
  for (int i = 0; i < 400; ++i) {
    kids.push_back({"d" + std::to_string(i), true});
    api->Put("/d" + std::to_string(i), {{"inner", true}}, 1000);
    api->Put("/d" + std::to_string(i) + "/inner", {}, 1000);
  }
  api->Put("/", kids, 1000);
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(fs->GetChildren("/")->size(), 400u);
  EXPECT_EQ(api->TotalCalls(), 801);
  EXPECT_EQ(fs->GetChildren("/d399")->size(), 1u);
}

// A service whose folder holds its own ancestor answers every path below it
// with the same listing. Each check used to ask for two folders per folder
// down to the depth cap, without end; it now fails, naming the folder,
// once a folder's identifier comes back or the folders pass the cap.
class LoopingAPI : public FakeAPI {
 public:
  errx::Result<std::shared_ptr<api::IFileSystemItem>> GetMetadata(const contextx::Context& ctx,
                                                                 std::string_view p) override {
    // Past the guard, fail as if the service went away: the check ends
    // instead of running for hours.
    if (++calls > kGuard) return errx::Error::New("runaway check");
    std::string path(p);
    if (path.rfind(loop + "/", 0) == 0) path = loop;
    return FakeAPI::GetMetadata(ctx, path);
  }
  static constexpr int kGuard = 20000;
  std::string loop;
  std::atomic<int> calls{0};
};

TEST_F(Cache, AListingThatHoldsItsAncestorFailsTheCheck) {
  struct Case {
    const char* name;
    std::vector<Entry> home;  // /home's listing
    std::string loop;         // the folder that lists itself
    std::vector<Entry> loopKids;
    std::string want;  // in the logged error
    int maxCalls;
  };
  const Case cases[] = {
      {"same identifier",
       {{"loop", true, "", std::string("L1")}},
       "/home/L1",
       {{"again", true, "", std::string("L1")}, {"other", true}},
       "folder /home/L1 lists again (id L1), which this check met already at /home/L1",
       10},
      {"no identifiers", {{"loop", true}}, "/home/loop", {{"a", true}, {"b", true}},
       "takes the check past 300 folders", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto looping = std::make_shared<LoopingAPI>();
    looping->loop = c.loop;
    looping->Put("/", {{"home", true}}, 1000);
    looping->Put("/home", c.home, 1000);
    looping->Put(c.loop, c.loopKids, 1000);
    maxFolders = 300;
    MakeLog();
    StartCache(looping, nullptr, "0b7a9a4e-5f7e-4d1b-9d59-3c7f2b8f6a10");
    EXPECT_FALSE(Tick());
    EXPECT_FALSE(fs->IsOnline());
    EXPECT_LE(looping->calls.load(), c.maxCalls);
    bool named = false;
    for (auto& l : sink->Lines())
      named |= l.find("Error checking update") != std::string::npos && l.find(c.want) != std::string::npos;
    EXPECT_TRUE(named) << "the error names the folder";
    Stop();
    std::filesystem::remove(userPath + "-cache.json");
  }
}

// A fetch whose answer stalls fails its check once the time limit passes;
// the next tick checks again (there was no limit: one stalled answer
// halted every check, and every listing with them).
TEST_F(Cache, AStalledFetchFailsItsCheckAtTheTimeLimit) {
  BaseTree();
  api->Hang("/home/docs");
  Start();
  ASSERT_TRUE(clock.WaitForTimers(1));
  int before = Checks();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(api->WaitHanging());
  clock.Advance(kFetchTimeLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(Checks(), before);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(WaitCheck(before));
  EXPECT_FALSE(fs->IsOnline());
  bool logged = false;
  for (auto& l : sink->Lines())
    logged |= l.find("Error fetching item") != std::string::npos &&
              l.find("context deadline exceeded") != std::string::npos && l.find("/home/docs") != std::string::npos;
  EXPECT_TRUE(logged);
  api->Hang("");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(ChildPaths("/home/docs"), (std::set<std::string>{"/home/docs/c.txt"}));
}

TEST(CacheFile, RoundTripAndLayout) {
  auto root = std::make_shared<cacheObject>();
  auto f = std::make_shared<api::Folder>();
  f->Name = "";
  f->Type = "folder";
  f->SyncLastModified = *api::Time::Parse("2024-01-01T00:00:00.5Z");
  api::FolderChild c;
  c.Name = "b";
  c.Type = "folder";
  f->Children.push_back(c);
  c.Name = "a";
  f->Children.push_back(c);
  root->Folder = f;
  root->Children["b"] = std::make_shared<cacheObject>();
  root->Children["a"] = std::make_shared<cacheObject>();
  std::string doc = EncodeCache(root);
  EXPECT_NE(doc.find(R"(,"children":[{"name":"b","type":"folder","createdAt":"0001-01-01T00:00:00Z")"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("Children":{"a":{"Folder":null,"Children":{}},"b":{"Folder":null,"Children":{}}}})"),
            std::string::npos)
      << doc;
  auto back = DecodeCache(doc);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(EncodeCache(*back), doc);
  EXPECT_EQ(FindNode(*back, "/a"), (*back)->Children["a"].get());
  EXPECT_EQ(FindNode(*back, "/a//zz"), (*back)->Children["a"].get()) << "an empty element ends the walk";
  EXPECT_EQ(FindNode(*back, "/zz"), nullptr);

  auto copy = DeepCopy(*back);
  EXPECT_NE(copy.get(), back->get());
  EXPECT_NE(copy->Children["a"].get(), (*back)->Children["a"].get());
  EXPECT_EQ(copy->Folder.get(), (*back)->Folder.get()) << "answers are shared";

  EXPECT_EQ(EncodeCache(nullptr), "{\"Root\":null}\n");
  EXPECT_EQ(DecodeCache("{\"Root\":null}\n")->get(), nullptr);
}

TEST(CacheFile, BadDocumentsAreErrors) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"Root":5})",
      R"({"Root":{"Folder":[]}})",
      R"({"Root":{"Folder":{"type":1}}})",
      R"({"Root":{"Children":[]}})",
      R"({"Root":{"Children":{"a":null}}})",
      R"({"Root":{"Children":{"a":{"Folder":{"children":[{"size":"big"}]}}}}})",
      R"({"Root":[]})",
      R"({"Root":{"Children":{"a":5}}})",
      R"({"Root":{"Folder":{"children":[5]}}})",
      R"({"Root":{"Folder":{"children":[{"size":-1}]}}})",
      R"({"Root":{"Folder":{"children":[{"size":1.5}]}}})",
      R"({"Root":{"Folder":{"shared":"yes"}}})",
      R"({"Root":{"Folder":{"syncLastModified":"soon"}}})",
      R"({"Root":{"Folder":{"name":{}}}})",
      R"({"Root":{"Folder":{"children":{}}}})",
      R"({"Root":{"Folder":null,"Children":{"a":{"Folder":null}})",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeCache(b).ok()) << b;
  std::string deep = "{\"Root\":";
  for (int i = 0; i < 3000; ++i) deep += "{\"Children\":{\"a\":";
  deep += "{}";
  for (int i = 0; i < 3000; ++i) deep += "}}";
  deep += "}";
  EXPECT_FALSE(DecodeCache(deep).ok());
  // Members nobody knows are skipped, whatever they hold.
  auto extra = DecodeCache(R"({"Root":{"Extra":{"a":[1,{"b":[2]}]},"Folder":{"x":[{}],"children":[{"y":{"z":1},"name":"n"}]}},"More":[]})");
  ASSERT_TRUE(extra.ok()) << extra.error().Text();
  EXPECT_EQ((*extra)->Folder->Children.size(), 1u);
  // Unsafe keys are dropped.
  auto t = DecodeCache(R"({"Root":{"Children":{"..":{},"ok":{}}}})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Children.size(), 1u);
  // A dropped subtree that holds unsafe keys of its own, with more members
  // after them: the loader must keep filling the dropped node it stands in.
  auto nested = DecodeCache(
      R"({"Root":{"Children":{"..":{"Children":{"":{"Children":{}},"x":{"Children":{"y":{}}},"..":{}},)"
      R"("Folder":{"name":"gone"}},"ok":{"Children":{"in":{}}}},"Folder":{"name":"root"}}})");
  ASSERT_TRUE(nested.ok()) << nested.error().Text();
  ASSERT_EQ((*nested)->Children.size(), 1u);
  EXPECT_EQ((*nested)->Children.count("ok"), 1u);
  EXPECT_EQ((*nested)->Children["ok"]->Children.size(), 1u);
  EXPECT_EQ((*nested)->Folder->Name, "root");
}

}  // namespace
}  // namespace remotefs

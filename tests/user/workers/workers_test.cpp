// The worker pools with a recording executor and hydration policy, real
// work queues and a real item store; the hydration retry queue runs on a
// fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "user/workers/workers.h"
#include "x/logx/logx.h"

namespace workers {
namespace {

using namespace std::chrono_literals;
namespace fsync = ::vantry::fsync;

// Waits (real time, bounded) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Records every call; a decision for "/block" waits until released, one for
// "/throw" or "/throw-int" faults.
class Recorder : public decision::Handle {
 public:
  void HandleDecision(const contextx::Context&, const fsync::Decision&) override {}
  void HandleDecisionNotUpload(const contextx::Context& ctx, const decision::DecisionItem& item) override {
    run(ctx, item, false);
  }
  void HandleDecisionUploadLocal(const contextx::Context& ctx, const decision::DecisionItem& item) override {
    run(ctx, item, true);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> calls;  // path, upload
  int running = 0, maxRunning = 0;
  bool release = false;

 private:
  void run(const contextx::Context& ctx, const decision::DecisionItem& item, bool upload) {
    const std::string& rp = item.Value().RelativePath;
    std::unique_lock<std::mutex> l(mu);
    calls.emplace_back(rp, upload);
    ++running;
    maxRunning = std::max(maxRunning, running);
    cv.notify_all();
    if (rp == "/throw") {
      --running;
      throw std::runtime_error("executor fault");
    }
    if (rp == "/throw-int") {
      --running;
      throw 42;
    }
    if (rp == "/block") {
      cv.wait(l, [&] { return release; });
    }
    --running;
    cv.notify_all();
  }
};

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<logx::MemorySink>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {sink};
    log = logx::Logger(cfg);
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    queue = queuex::NewQueue<decision::DecisionItem>(ctx);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->release = true;
      rec->cv.notify_all();
    }
    cancel();
    wg.Wait();
  }

  void Add(const std::string& rp) {
    fsync::Decision d;
    d.RelativePath = rp;
    auto item = queuex::NewUniqueQueueItem(d);
    ASSERT_TRUE(item.ok());
    ASSERT_FALSE(queue->Add(ctx, *item));
  }
  size_t Calls(const std::string& rp) {
    std::lock_guard<std::mutex> l(rec->mu);
    return std::count_if(rec->calls.begin(), rec->calls.end(), [&](auto& c) { return c.first == rp; });
  }
  size_t Lines(std::string_view msg) {
    size_t n = 0;
    for (auto& line : sink->Lines()) n += line.find("\t" + std::string(msg) + "\t") != std::string::npos;
    return n;
  }

  std::shared_ptr<logx::MemorySink> sink;
  logx::Logger log;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  std::shared_ptr<decision::WorkQueue> queue;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  const std::string sub = "8d8f2f56-4f6c-4a59-8a6c-1b5e2b7f0a11";
};

TEST_F(Pools, EachPoolRunsItsHandlerWithAllItsWorkers) {
  struct Case {
    const char* name;
    bool upload;
    int workers;
  } cases[] = {{"decision", false, maxParallelDecisions}, {"upload", true, maxParallelUploads}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pctx, pcancel] = contextx::WithCancel(ctx);
    auto q = queuex::NewQueue<decision::DecisionItem>(ctx);
    queue = std::shared_ptr<decision::WorkQueue>(std::move(q));
    rec = std::make_shared<Recorder>();
    syncx::WaitGroup pwg;
    (c.upload ? NewUploadWorker : NewDecisionWorker)(pctx, pwg, log, rec, queue, sub);
    EXPECT_EQ(Lines(std::string("Starting ") + c.name + " workers"), 1u);
    for (int i = 0; i < c.workers + 5; ++i) Add("/block");
    // Every worker takes one; the rest wait for a free worker.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(rec->mu);
      return rec->running == c.workers;
    }));
    {
      std::lock_guard<std::mutex> l(rec->mu);
      EXPECT_EQ(rec->maxRunning, c.workers);
      for (auto& call : rec->calls) EXPECT_EQ(call.second, c.upload);
      rec->release = true;
      rec->cv.notify_all();
    }
    ASSERT_TRUE(Eventually([&] { return Calls("/block") == size_t(c.workers + 5); }));
    pcancel();
    EXPECT_TRUE(pwg.WaitFor(30s));
    EXPECT_EQ(Lines(std::string("Stopping ") + c.name + " workers"), 1u);
  }
  EXPECT_GE(Lines("Processing item"), size_t(maxParallelDecisions + 5)) << "decision workers only";
}

TEST_F(Pools, AFaultingWorkerRestartsAndThePoolKeepsAllItsWorkers) {
  NewDecisionWorker(ctx, wg, log, rec, queue, sub);
  Add("/throw");
  Add("/throw-int");
  Add("/after");
  ASSERT_TRUE(Eventually([&] { return Calls("/after") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Lines("Decision worker crashed! Restarting") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Lines("Decision worker! Restarting") == 1; }));
  bool withError = false;
  for (auto& l : sink->Lines()) withError |= l.find("\"error\":\"executor fault\"") != std::string::npos;
  EXPECT_TRUE(withError);
  for (int i = 0; i < maxParallelDecisions; ++i) Add("/block");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(rec->mu);
    return rec->running == maxParallelDecisions;
  })) << "all workers back";
}

TEST_F(Pools, TheStopMessageWaitsForTheLastWorker) {
  auto [pctx, pcancel] = contextx::WithCancel(ctx);
  syncx::WaitGroup pwg;
  NewDecisionWorker(pctx, pwg, log, rec, queue, sub);
  Add("/throw");  // one worker restarted on the way
  Add("/block");
  ASSERT_TRUE(Eventually([&] { return Calls("/block") == 1; }));
  pcancel();
  EXPECT_FALSE(pwg.WaitFor(200ms)) << "a worker still handles its item";
  EXPECT_EQ(Lines("Stopping decision workers"), 0u);
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->release = true;
    rec->cv.notify_all();
  }
  EXPECT_TRUE(pwg.WaitFor(30s));
  EXPECT_EQ(Lines("Stopping decision workers"), 1u);
}

// The hydration pool: a policy answering per path, counting its checks.
class Answers : public hydration::Handle {
 public:
  bool CheckHydration(const std::string& rp) override {
    std::unique_lock<std::mutex> l(mu);
    ++checks[rp];
    cv.notify_all();
    if (blocked.count(rp)) cv.wait(l, [&] { return blocked.empty(); });
    return done[rp];
  }
  errx::Error IsTreeHydrated(const std::string&) override { return {}; }
  int Checks(const std::string& rp) {
    std::lock_guard<std::mutex> l(mu);
    return checks[rp];
  }
  void SetDone(const std::string& rp) {
    std::lock_guard<std::mutex> l(mu);
    done[rp] = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    blocked.clear();
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> checks;
  std::map<std::string, bool> done;
  std::set<std::string> blocked;
};

class HydrationPool : public Pools {
 protected:
  void SetUp() override {
    Pools::SetUp();
    dir = ::testing::TempDir() + "/workers-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    auto db = userdb::NewUserDB(sub, dir + "/store");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    store = *db;
    checks = queuex::NewQueue<tools::StringQueueItem>(ctx, {}, clock);
    std::vector<std::pair<std::string, fsync::CommitedFlag>> items{
        {"/a", fsync::CommitedYes}, {"/b", fsync::CommitedYes}, {"/new", fsync::CommitedNo}};
    for (int i = 0; i < maxParallelHydrations - 2; ++i) items.push_back({Hold(i), fsync::CommitedYes});
    for (const auto& [rp, commited] : items) {
      userdb::FileSystemItem it;
      it.Name = rp.substr(1);
      it.Commited = commited;
      ASSERT_FALSE(store->CreateFileSystemItem(rp, it));
    }
  }
  void TearDown() override {
    answers->Release();
    Pools::TearDown();
    if (store) store->Close();
    std::filesystem::remove_all(dir);
  }
  static std::string Hold(int i) { return "/hold" + std::to_string(i); }
  void Check(const std::string& rp) { ASSERT_FALSE(checks->Add(ctx, tools::StringQueueItem{rp})); }
  // Moves the clock a second at a time until pred holds; the time that took.
  syncx::Duration AdvanceUntil(const std::function<bool()>& pred) {
    auto start = clock.Now();
    EXPECT_TRUE(Eventually([&] {
      if (pred()) return true;
      clock.Advance(1s);
      return false;
    }));
    return clock.Now() - start;
  }

  std::string dir;
  syncx::FakeClock clock;
  std::shared_ptr<userdb::DB> store;
  std::shared_ptr<decision::PathQueue> checks;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

TEST_F(HydrationPool, APathIsCheckedOnceAtATimeAndRetriedLater) {
  // All workers but one held, so that one free worker takes the queued
  // checks in order: "/b" checked means the second "/a" was seen first.
  answers->blocked.insert("/a");
  for (int i = 0; i < maxParallelHydrations - 2; ++i) answers->blocked.insert(Hold(i));
  NewHydrationWorker(ctx, wg, log, answers, checks, store, sub, &clock);
  Check("/a");
  for (int i = 0; i < maxParallelHydrations - 2; ++i) Check(Hold(i));
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < maxParallelHydrations - 2; ++i)
      if (answers->Checks(Hold(i)) != 1) return false;
    return answers->Checks("/a") == 1;
  }));
  answers->SetDone("/b");
  Check("/a");  // while a worker holds it: dropped
  Check("/b");
  ASSERT_TRUE(Eventually([&] { return answers->Checks("/b") == 1; }));
  EXPECT_EQ(answers->Checks("/a"), 1);
  answers->Release();
  // Not done: back 10 s later, and again until it is.
  EXPECT_GE(AdvanceUntil([&] { return answers->Checks("/a") == 2; }), 10s);
  answers->SetDone("/a");
  EXPECT_GE(AdvanceUntil([&] { return answers->Checks("/a") == 3; }), 10s);
  for (int i = 0; i < 30; ++i) clock.Advance(1s);
  EXPECT_EQ(answers->Checks("/a"), 3);
  EXPECT_EQ(answers->Checks("/b"), 1) << "done at once";
}

TEST_F(HydrationPool, PathsWithoutACommittedRecordAreDropped) {
  NewHydrationWorker(ctx, wg, log, answers, checks, store, sub, &clock);
  answers->SetDone("/b");
  Check("/unknown");
  Check("/new");
  Check("/b");
  ASSERT_TRUE(Eventually([&] { return answers->Checks("/b") == 1; }));
  clock.Advance(60s);
  EXPECT_EQ(answers->Checks("/unknown"), 0);
  EXPECT_EQ(answers->Checks("/new"), 0);
  EXPECT_EQ(Lines("Error getting db status for hydration item choice"), 0u);
}

TEST_F(HydrationPool, AClosingStoreKeepsPathsWaitingQuietly) {
  auto [pctx, pcancel] = contextx::WithCancel(ctx);
  syncx::WaitGroup pwg;
  NewHydrationWorker(pctx, pwg, log, answers, checks, store, sub, &clock);
  EXPECT_EQ(Lines("Starting hydration workers"), 1u);
  store->Close();
  Check("/a");
  for (int i = 0; i < 40; ++i) {
    clock.Advance(1s);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(answers->Checks("/a"), 0);
  EXPECT_EQ(Lines("Error getting db status for hydration item choice"), 0u);
  pcancel();
  EXPECT_TRUE(pwg.WaitFor(30s));
  EXPECT_EQ(Lines("Stopping hydration workers"), 1u);
}

}  // namespace
}  // namespace workers

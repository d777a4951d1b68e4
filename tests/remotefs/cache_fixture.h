// What both remote tree cache fixtures share: the cache's tasks on a fake
// clock, its check queue, a Debug logger kept in memory, and a count of the
// checks the task reported.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remotefs/remotefs.h"
#include "user/tools/tools.h"

namespace remotefs::testing {

class CacheFixture : public ::testing::Test {
 protected:
  void MakeLog() {
    sink = std::make_shared<logx::MemorySink>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {sink};
    log = logx::Logger(cfg);
  }

  void StartCache(std::shared_ptr<api::Handle> api, StatusCallback status, std::string sub) {
    auto [c, cancel] = contextx::WithCancel(contextx::Background());
    ctx = c;
    cancelFn = cancel;
    wg = std::make_unique<syncx::WaitGroup>();
    queue = std::make_unique<CheckQueue>(ctx);
    checks = 0;
    Options opt;
    opt.clock = &clock;
    opt.queueCapacity = queueCapacity;
    opt.maxFoldersPerCheck = maxFolders;
    opt.afterCheck = [this](bool ok) {
      std::lock_guard<std::mutex> l(mu);
      ++checks;
      lastOk = ok;
      cv.notify_all();
    };
    fs = New(ctx, *wg, std::move(api), queue.get(), log, std::move(status), std::move(sub), userPath, opt);
  }

  void Stop() {
    if (!cancelFn) return;
    cancelFn();
    ASSERT_TRUE(wg->WaitFor(std::chrono::seconds(30)));
    cancelFn = nullptr;
  }

  // One tick of the cache's ticker (a second away, longer while checks keep
  // failing; lastWait says how long); returns the check's outcome.
  bool Tick() {
    EXPECT_TRUE(clock.WaitForTimers(1));
    int before = Checks();
    lastWait = clock.AdvanceToNext();
    return WaitCheck(before);
  }
  int Checks() {
    std::lock_guard<std::mutex> l(mu);
    return checks;
  }
  // Waits for the check after the first `before` ones; returns its outcome.
  bool WaitCheck(int before) {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return checks > before; }));
    return lastOk;
  }

  // The paths the cache queued for checking, oldest first.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    std::optional<tools::StringQueueItem> it;
    while (queue->TryRecv(it)) {
      out.push_back(it->s);
      it.reset();
    }
    return out;
  }

  std::string dir, userPath;
  size_t queueCapacity = kQueueCapacity;
  size_t maxFolders = kMaxFoldersPerCheck;
  syncx::FakeClock clock;
  syncx::Duration lastWait{0};
  contextx::Context ctx;
  contextx::CancelFunc cancelFn;
  std::unique_ptr<syncx::WaitGroup> wg;
  std::unique_ptr<CheckQueue> queue;
  std::shared_ptr<logx::MemorySink> sink;
  logx::Logger log;
  std::shared_ptr<Handle> fs;
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool lastOk = false;
};

}  // namespace remotefs::testing

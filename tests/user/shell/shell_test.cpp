#include "user/shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "x/windowsx/shell32/shell32.h"

using namespace std::chrono_literals;

namespace shell {
namespace {

namespace fs = std::filesystem;

// Log lines, with a wait for a line to show up.
class WaitSink : public logx::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  size_t Count(std::string_view msg) {
    std::lock_guard<std::mutex> l(mu_);
    return CountLocked(msg);
  }
  bool WaitCount(std::string_view msg, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return CountLocked(msg) >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(std::string_view msg) {
    size_t n = 0;
    for (auto& s : lines_) n += s.find("\t" + std::string(msg) + "\t") != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RootRules : public PathRules {
 public:
  explicit RootRules(std::string root) : root_(std::move(root)) {}
  errx::Result<std::string> RPathToOsPath(std::string_view rpath) const override {
    if (rpath == "/") return root_;
    return root_ + std::string(rpath);
  }

 private:
  std::string root_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::tie(ctx_, cancel_) = contextx::WithCancel(contextx::Background());
    sink_ = std::make_shared<WaitSink>();
    shell32::SetChangeNotifyHook([this](uint32_t ev, uint32_t flags, const std::string& item) {
      std::lock_guard<std::mutex> l(mu_);
      notified_.push_back({ev, item});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    cancel_();
    wg_.Wait();
    shell32::SetChangeNotifyHook(nullptr);
    fs::remove_all(root_);
  }
  void Start(Options opt = {}) {
    opt.clock = &clock_;
    logx::Logger log(logx::Config{logx::Level::Debug, false, {sink_}});
    h_ = New(ctx_, wg_, log, std::make_shared<RootRules>(root_), "sub-1", std::move(opt));
  }
  std::string File(const std::string& name) {
    std::string p = root_ + "/" + name;
    std::ofstream(p) << "x";
    return p;
  }
  // Moves the clock and waits until the worker has finished n requests in
  // all (each one ends with a change notification).
  void AdvanceAndWait(syncx::Duration d, size_t done) {
    clock_.Advance(d);
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return notified_.size() >= done; }));
  }
  std::optional<uint32_t> Status(const std::string& p) { return shell32::ReadTransferStatus(p).value(); }
  std::optional<std::pair<uint64_t, uint64_t>> Progress(const std::string& p) {
    return shell32::ReadTransferProgress(p).value();
  }
  std::vector<std::pair<uint32_t, std::string>> Notified() {
    std::lock_guard<std::mutex> l(mu_);
    return notified_;
  }

  std::string root_;
  syncx::FakeClock clock_;
  contextx::Context ctx_;
  contextx::CancelFunc cancel_;
  syncx::WaitGroup wg_;
  std::shared_ptr<WaitSink> sink_;
  std::shared_ptr<Handle> h_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, std::string>> notified_;
};

TEST_F(ShellTest, BurstForOnePathEndsInOneUpdateFiveSecondsAfterTheFirst) {
  Start();
  const std::string f = File("a.txt");
  ASSERT_FALSE(h_->UpdateOsUiStatus("/a.txt", OsUIStatusNeedDownload));
  clock_.Advance(2s);
  ASSERT_FALSE(h_->UpdateOsUiStatus2(f, OsUIStatusTransfering, 10, 100));
  clock_.Advance(2s);
  ASSERT_FALSE(h_->UpdateOsUiStatus2(f, OsUiStatusOk));
  clock_.Advance(999ms);  // 4.999 s after the first request
  EXPECT_EQ(Status(f), std::nullopt);
  AdvanceAndWait(1ms, 1);
  // Another path to know the worker is past the first one.
  const std::string g = File("b.txt");
  ASSERT_FALSE(h_->UpdateOsUiStatus2(g, OsUiStatusOk));
  AdvanceAndWait(5s, 2);
  EXPECT_EQ(sink_->Count("Updating shell status"), 2u);
  EXPECT_EQ(Status(f), OsUiStatusOk);
  EXPECT_EQ(Progress(f), std::nullopt);
  auto n = Notified();
  ASSERT_GE(n.size(), 1u);
  EXPECT_EQ(n[0], std::make_pair(shell32::SHCNE_UPDATEITEM, f));
}

TEST_F(ShellTest, ProgressIsSetOnlyWithBothCounts) {
  Start();
  const std::string both = File("both"), one = File("one");
  ASSERT_FALSE(h_->UpdateOsUiStatus2(both, OsUIStatusTransfering, 512, 4096));
  ASSERT_FALSE(h_->UpdateOsUiStatus2(one, OsUIStatusTransfering, 512, std::nullopt));
  AdvanceAndWait(5s, 2);
  EXPECT_EQ(Status(both), OsUIStatusTransfering);
  EXPECT_EQ(Progress(both), std::make_pair(uint64_t{512}, uint64_t{4096}));
  EXPECT_EQ(Status(one), OsUIStatusTransfering);
  EXPECT_EQ(Progress(one), std::nullopt);
  // The debug line carries the completed count, or null.
  auto lines = sink_->Lines();
  int withCount = 0;
  for (auto& l : lines) withCount += l.find("\"transfer_completed\":512") != std::string::npos;
  EXPECT_EQ(withCount, 2);
}

TEST_F(ShellTest, AFolderRefreshAndAStatusForOnePathReplaceEachOther) {
  Start();
  const std::string d1 = root_ + "/d1", d2 = root_ + "/d2";
  fs::create_directory(d1);
  fs::create_directory(d2);
  ASSERT_FALSE(h_->UpdateOsUiStatus2(d1, OsUIStatusWarning));
  ASSERT_FALSE(h_->UpdateDirStatus2(d1));  // wins: a refresh, no status
  ASSERT_FALSE(h_->UpdateDirStatus2(d2));
  ASSERT_FALSE(h_->UpdateOsUiStatus2(d2, OsUIStatusWarning));  // wins
  AdvanceAndWait(5s, 2);
  EXPECT_EQ(Status(d1), std::nullopt);
  EXPECT_EQ(Status(d2), OsUIStatusWarning);
  auto n = Notified();
  EXPECT_EQ(std::count(n.begin(), n.end(), std::make_pair(shell32::SHCNE_UPDATEDIR, d1)), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), std::make_pair(shell32::SHCNE_UPDATEDIR, d2)), 0);
}

TEST_F(ShellTest, AVanishedItemIsDroppedAndTheNextIsApplied) {
  Start();
  const std::string f = File("later");
  ASSERT_FALSE(h_->UpdateOsUiStatus2(root_ + "/gone", OsUIStatusError));
  clock_.Advance(1s);
  ASSERT_FALSE(h_->UpdateOsUiStatus2(f, OsUIStatusError));
  clock_.Advance(4s);
  AdvanceAndWait(1s, 1);
  EXPECT_EQ(Status(f), OsUIStatusError);
  EXPECT_EQ(sink_->Count("Updating shell status"), 2u);
  EXPECT_EQ(sink_->Count("Error releasing ShellItem2"), 0u);
}

TEST_F(ShellTest, AWorkerThatCrashesIsRestartedWithItsQueue) {
  std::atomic<int> calls{0};
  Options opt;
  opt.coInitialize = [&]() -> errx::Error {
    if (calls++ == 0) return errx::Error::New("CoInitializeEx failed");
    return {};
  };
  Start(opt);
  ASSERT_TRUE(sink_->WaitCount("Shell worker crashed! Restarting", 1));
  auto lines = sink_->Lines();
  EXPECT_NE(lines.back().find("\"user\":\"sub-1\",\"error\":\"CoInitializeEx failed\""), std::string::npos)
      << lines.back();
  const std::string f = File("f");
  ASSERT_FALSE(h_->UpdateOsUiStatus2(f, OsUiStatusNeedUpload));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the restart pause and the request
  AdvanceAndWait(5s, 1);
  EXPECT_EQ(Status(f), OsUiStatusNeedUpload);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ShellTest, RequestsFailOnceTheContextEnds) {
  Start();
  cancel_();
  wg_.Wait();
  EXPECT_TRUE(h_->UpdateOsUiStatus2(root_ + "/x", OsUiStatusOk).Is(contextx::Canceled()));
  EXPECT_TRUE(h_->UpdateDirStatus2(root_).Is(contextx::Canceled()));
}

}  // namespace
}  // namespace shell

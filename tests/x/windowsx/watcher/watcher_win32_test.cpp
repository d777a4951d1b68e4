// The Win32 watcher on a real folder: event kinds and their order, reads
// re-armed after each completion, an overflow forced with a small buffer,
// removal, single-file watches and stopping. Windows adds a Write for a
// folder whose content changed (its last-write time moves), so the checks
// look for the events they expect rather than for an exact list.
#include "x/windowsx/watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "x/sysx/sysx.h"
#include "x/syncx/clock.h"
#include "x/syncx/select.h"
#include "x/windowsx/support/wine.h"
#include "x/windowsx/sys/sys.h"

using namespace std::chrono_literals;

namespace windowsx {

std::ostream& operator<<(std::ostream& os, const FSEvent& e) { return os << String(e.Op) << " " << e.Name; }

namespace {

namespace fs = std::filesystem;

// Events take a while under Wine on a loaded machine.
constexpr auto kWait = 60s;

void Touch(const std::string& p, std::string_view data = {}) {
  std::ofstream f(sysx::Path(p), std::ios::binary);
  f << data;
}

class Win32WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = sysx::PathText(fs::temp_directory_path() / sysx::Path(wintest::Unique("watcher-")));
    root_ = base_ + "\\root";
    other_ = base_ + "\\other";
    outside_ = base_ + "\\outside";
    for (auto& d : {root_, other_, outside_}) fs::create_directories(sysx::Path(d));
    Open({});
  }
  void TearDown() override {
    if (w_) w_->Close();
    std::error_code ec;
    fs::remove_all(sysx::Path(base_), ec);
  }
  void Open(WatcherOptions options) {
    if (w_) w_->Close();
    auto w = NewWatcher(options);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    w_ = std::move(w).value();
    got_.clear();
    errs_.clear();
  }

  // Reads events and errors until pred holds; false after kWait.
  bool Until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      std::optional<FSEvent> ev;
      std::optional<errx::Error> err;
      syncx::Timer t(syncx::RealClock(), std::chrono::duration_cast<syncx::Duration>(left));
      int i = syncx::Select(syncx::Recv(w_->Events, ev), syncx::Recv(w_->Errors, err), syncx::OnEvent(t.C()));
      if (i == 2) return pred();
      if (i == 0) {
        if (!ev) return pred();
        got_.push_back(*ev);
      } else if (err && *err) {
        errs_.push_back(err->Text());
      }
    }
    return true;
  }
  bool Saw(const FSEvent& e) const { return std::find(got_.begin(), got_.end(), e) != got_.end(); }
  bool UntilSeen(const FSEvent& e) {
    return Until([&] { return Saw(e); });
  }
  // Everything reported before a marker made in dir arrives. Events of one
  // watch come in order, but two watches complete independently: the
  // marker goes in the folder whose events it closes.
  std::vector<FSEvent> UntilMarker(std::string dir = {}) {
    if (dir.empty()) dir = root_;
    std::string m = dir + "\\marker" + std::to_string(++markers_);
    Touch(m);
    EXPECT_TRUE(UntilSeen({m, NotifyOp::Create})) << "marker never arrived";
    auto out = got_;
    got_.clear();
    std::erase_if(out, [&](const FSEvent& e) {
      return e.Name.find("\\marker") != std::string::npos || e.Name.starts_with(other_ + "\\");
    });
    return out;
  }
  static size_t Count(const std::vector<FSEvent>& evs, const FSEvent& e) {
    return std::count(evs.begin(), evs.end(), e);
  }
  static ptrdiff_t IndexOf(const std::vector<FSEvent>& evs, const FSEvent& e) {
    auto it = std::find(evs.begin(), evs.end(), e);
    return it == evs.end() ? -1 : it - evs.begin();
  }

  std::string base_, root_, other_, outside_;
  std::unique_ptr<Watcher> w_;
  std::vector<FSEvent> got_;
  std::vector<std::string> errs_;
  int markers_ = 0;
};

TEST_F(Win32WatcherTest, KindsOrderAndFullPaths) {
  ASSERT_FALSE(w_->Add(root_ + "\\"));  // cleaned
  ASSERT_FALSE(w_->Add(other_));
  EXPECT_EQ(CleanPath(root_ + "/x/../"), root_);

  fs::create_directories(sysx::Path(root_ + "\\x\\y"));
  const std::string f = root_ + "\\x\\y\\f.txt";
  Touch(f, "data");
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "\\x", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "\\x\\y", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {f, NotifyOp::Create}), 1u);

  Touch(f, "more data");
  evs = UntilMarker();
  EXPECT_GE(Count(evs, {f, NotifyOp::Write}), 1u);

  fs::rename(sysx::Path(f), sysx::Path(root_ + "\\x\\y\\g.txt"));
  evs = UntilMarker();
  auto from = IndexOf(evs, {f, NotifyOp::Rename});
  auto to = IndexOf(evs, {root_ + "\\x\\y\\g.txt", NotifyOp::Create});
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  EXPECT_LT(from, to) << "Rename of the old path comes first";

  fs::remove(sysx::Path(root_ + "\\x\\y\\g.txt"));
  evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "\\x\\y\\g.txt", NotifyOp::Remove}), 1u);
}

TEST_F(Win32WatcherTest, EachReadIsReArmed) {
  ASSERT_FALSE(w_->Add(root_));
  // Each change waits for the last one's event: each comes from a read
  // started after the previous completion.
  for (int i = 0; i < 20; ++i) {
    std::string p = root_ + "\\f" + std::to_string(i);
    Touch(p);
    ASSERT_TRUE(UntilSeen({p, NotifyOp::Create})) << "round " << i;
  }
  EXPECT_TRUE(errs_.empty());
}

// Windows reports a move between two folders of the tree as a removal and a
// creation; Wine reports it as a rename pair, which the watcher passes on
// as Windows' rename is (Rename of the old path, Create of the new).
TEST_F(Win32WatcherTest, AMoveBetweenFoldersIsARemovalAndACreation) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::create_directories(sysx::Path(root_ + "\\a"));
  fs::create_directories(sysx::Path(root_ + "\\b"));
  Touch(root_ + "\\a\\f");
  UntilMarker();
  fs::rename(sysx::Path(root_ + "\\a\\f"), sysx::Path(root_ + "\\b\\f"));
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "\\b\\f", NotifyOp::Create}), 1u);
  if (wintest::UnderWine() && Count(evs, {root_ + "\\a\\f", NotifyOp::Rename}) == 1) {
    GTEST_SKIP() << "Wine reports a move between folders as a rename pair; Windows as a removal and a creation";
  }
  EXPECT_EQ(Count(evs, {root_ + "\\a\\f", NotifyOp::Remove}), 1u);
}

TEST_F(Win32WatcherTest, MovesAcrossTheTreeEdgeAreCreationsAndRemovals) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::create_directories(sysx::Path(outside_ + "\\in\\deep"));
  Touch(outside_ + "\\in\\deep\\g");
  fs::create_directories(sysx::Path(root_ + "\\out"));
  UntilMarker();
  fs::rename(sysx::Path(outside_ + "\\in"), sysx::Path(root_ + "\\in"));
  fs::rename(sysx::Path(root_ + "\\out"), sysx::Path(outside_ + "\\out"));
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "\\in", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "\\out", NotifyOp::Remove}), 1u);
  for (auto& e : evs) EXPECT_FALSE(e.Name.starts_with(root_ + "\\in\\")) << e;
  // The subtree watch covers what moved in.
  Touch(root_ + "\\in\\deep\\h");
  evs = UntilMarker();
  if (wintest::UnderWine() && evs.empty()) {
    GTEST_SKIP() << "Wine does not watch inside a folder moved into the tree; Windows' subtree watch covers it";
  }
  EXPECT_EQ(Count(evs, {root_ + "\\in\\deep\\h", NotifyOp::Create}), 1u);
}

TEST_F(Win32WatcherTest, AnOverflowIsReportedAndWatchingGoesOn) {
  // A buffer too small for one record of these names: every change
  // overflows it, and its read completes with 0 bytes.
  Open({16});
  ASSERT_FALSE(w_->Add(root_));
  for (int i = 0; i < 3; ++i) {
    Touch(root_ + "\\a-name-longer-than-the-buffer-" + std::to_string(i));
    ASSERT_TRUE(Until([&] { return errs_.size() > static_cast<size_t>(i); })) << "round " << i;
  }
  for (auto& e : errs_) EXPECT_EQ(e, ErrTextShortRead);
  EXPECT_TRUE(got_.empty());
}

// The changes made while the I/O task waits on a full Events queue gather in
// the watch's buffer; a burst larger than it is lost as a whole.
TEST_F(Win32WatcherTest, ABurstMadeWhileTheConsumerLagsOverflowsTheBuffer) {
  Open({4096});
  ASSERT_FALSE(w_->Add(root_));
  for (int i = 0; i < 60; ++i) Touch(root_ + "\\first" + std::to_string(i));
  // Wait (bounded) until Events is full: from then on the I/O task waits.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (w_->Events.Len() < kEventsCapacity && std::chrono::steady_clock::now() < deadline) {
    syncx::Timer t(syncx::RealClock(), 10ms);
    t.C().Wait();
  }
  ASSERT_EQ(w_->Events.Len(), kEventsCapacity);
  // 200 records of 64 bytes: 12 800 bytes, more than the buffer holds.
  for (int i = 0; i < 200; ++i) Touch(root_ + "\\burst-of-changes-" + std::to_string(1000 + i));
  ASSERT_TRUE(Until([&] { return !errs_.empty(); }));
  EXPECT_EQ(errs_.front(), ErrTextShortRead);
  Touch(root_ + "\\after");
  ASSERT_TRUE(UntilSeen({root_ + "\\after", NotifyOp::Create}));
}

TEST_F(Win32WatcherTest, RemoveAndDoubleAdd) {
  EXPECT_TRUE(w_->Remove(root_).HasText(std::string(ErrTextNoWatch) + ": " + root_));
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(base_ + "/root/../root"));  // the same folder: one watch
  ASSERT_FALSE(w_->Add(other_));
  Touch(root_ + "\\once");
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "\\once", NotifyOp::Create}), 1u);

  ASSERT_FALSE(w_->Remove(root_));
  Touch(root_ + "\\unseen");
  evs = UntilMarker(other_);
  EXPECT_TRUE(evs.empty()) << evs.front();
  EXPECT_TRUE(w_->Remove(root_).HasText(std::string(ErrTextNoWatch) + ": " + root_));

  auto err = w_->Add(base_ + "\\missing");
  EXPECT_TRUE(err.Is(ErrFileNotFound())) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("GetFileAttributes: ")) << err.Text();
  EXPECT_TRUE(w_->Add(root_ + std::string("\\a\0b", 4)).Is(ErrInvalidParameter()));
}

TEST_F(Win32WatcherTest, ASingleFileWatchReportsOnlyThatFile) {
  Touch(root_ + "\\watched");
  Touch(root_ + "\\sibling");
  ASSERT_FALSE(w_->Add(root_ + "\\watched"));
  ASSERT_FALSE(w_->Add(other_));
  // The sibling's change comes first in the folder's reads: had it been
  // reported, it would be there before the watched file's.
  Touch(root_ + "\\sibling", "x");
  Touch(root_ + "\\watched", "x");
  ASSERT_TRUE(UntilSeen({root_ + "\\watched", NotifyOp::Write}));
  for (auto& e : got_) EXPECT_EQ(e, (FSEvent{root_ + "\\watched", NotifyOp::Write}));
  got_.clear();
  fs::remove(sysx::Path(root_ + "\\sibling"));
  fs::remove(sysx::Path(root_ + "\\watched"));
  ASSERT_TRUE(UntilSeen({root_ + "\\watched", NotifyOp::Remove}));
  std::erase(got_, FSEvent{root_ + "\\watched", NotifyOp::Write});  // late ones of the write
  EXPECT_EQ(got_, (std::vector<FSEvent>{{root_ + "\\watched", NotifyOp::Remove}}));
}

// Windows keeps a folder opened for its watch until the handle closes
// (delete pending); the read then fails with ERROR_ACCESS_DENIED, reported
// once as a Remove of the root.
TEST_F(Win32WatcherTest, ADeletedRootIsReportedOnceAsRemove) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  std::error_code ec;
  fs::remove(sysx::Path(root_), ec);
  ASSERT_FALSE(ec) << ec.message();
  if (wintest::UnderWine()) {
    auto early = UntilMarker(other_);
    if (Count(early, {root_, NotifyOp::Remove}) == 0) {
      GTEST_SKIP() << "Wine does not end a read on a deleted folder; Windows fails it with ERROR_ACCESS_DENIED";
    }
    got_ = early;
  }
  ASSERT_TRUE(UntilSeen({root_, NotifyOp::Remove}));
  fs::create_directories(sysx::Path(root_));
  Touch(root_ + "\\new");
  auto evs = UntilMarker(other_);
  EXPECT_EQ(Count(evs, {root_, NotifyOp::Remove}), 1u);
  EXPECT_EQ(evs.size(), 1u) << "nothing after the root's removal";
}

TEST_F(Win32WatcherTest, CloseEndsTheStreamsWithReadsOutstanding) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  ASSERT_FALSE(w_->Close());
  ASSERT_FALSE(w_->Close());
  EXPECT_TRUE(w_->Add(root_).HasText(ErrTextAlreadyClosed));
  EXPECT_TRUE(w_->Events.Closed());
  EXPECT_TRUE(w_->Errors.Closed());
  EXPECT_FALSE(w_->Events.Recv().has_value());
  // The folders are free again: nothing holds them open.
  std::error_code ec;
  fs::remove(sysx::Path(other_), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(Win32WatcherTest, CloseWhileTheConsumerLagsDoesNotHang) {
  ASSERT_FALSE(w_->Add(root_));
  for (int i = 0; i < 120; ++i) Touch(root_ + "\\f" + std::to_string(i));
  // Nobody reads: the I/O task is (or soon will be) stuck on a full queue.
  ASSERT_FALSE(w_->Close());
  EXPECT_LE(w_->Events.Len(), kEventsCapacity);
}

}  // namespace
}  // namespace windowsx

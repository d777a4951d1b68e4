// The directory watcher against what Windows documents for
// ReadDirectoryChangesW over a subtree
// (learn.microsoft.com/windows/win32/api/winbase/nf-winbase-readdirectorychangesw,
// .../winnt/ns-winnt-file_notify_information): a rename is the old name
// (FILE_ACTION_RENAMED_OLD_NAME) then the new one, changes below the root
// carry their relative path, a deleted root ends its watch with one removal,
// attribute and write-time changes are modifications, and a burst that does
// not fit the watch's buffer is lost as a whole (a read of 0 bytes).
#include "x/windowsx/watcher/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "x/syncx/clock.h"
#include "x/syncx/select.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"

using namespace std::chrono_literals;

namespace windowsx {

std::ostream& operator<<(std::ostream& os, const FSEvent& e) {
  return os << String(e.Op) << " " << e.Name;
}

namespace {

namespace fs = std::filesystem;

void Touch(const std::string& p, std::string_view data = {}) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/watcher_test.XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/root";
    other_ = base_ + "/other";
    outside_ = base_ + "/outside";
    for (auto& d : {root_, other_, outside_}) fs::create_directory(d);
    auto w = NewWatcher();
    ASSERT_TRUE(w.ok()) << w.error().Text();
    w_ = std::move(w).value();
  }
  void TearDown() override {
    if (w_) w_->Close();
    fs::remove_all(base_);
  }

  // Reads events (and errors) until pred holds; false after 10 s.
  bool Until(const std::function<bool()>& pred) {
    while (!pred()) {
      std::optional<FSEvent> ev;
      std::optional<errx::Error> err;
      syncx::Timer t(syncx::RealClock(), 10s);
      int i = syncx::Select(syncx::Recv(w_->Events, ev), syncx::Recv(w_->Errors, err),
                            syncx::OnEvent(t.C()));
      if (i == 2) return false;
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
  // Everything the watcher reports before a marker created in the second
  // root arrives (events are delivered in order).
  std::vector<FSEvent> UntilMarker() {
    static int n = 0;
    std::string m = other_ + "/marker" + std::to_string(++n);
    Touch(m);
    EXPECT_TRUE(UntilSeen({m, NotifyOp::Create})) << "marker never arrived";
    auto out = got_;
    got_.clear();
    return out;
  }
  size_t Count(const std::vector<FSEvent>& evs, const FSEvent& e) {
    return std::count(evs.begin(), evs.end(), e);
  }

  std::string base_, root_, other_, outside_;
  std::unique_ptr<Watcher> w_;
  std::vector<FSEvent> got_;
  std::vector<std::string> errs_;
};

TEST_F(WatcherTest, RenameIsRenameOfTheOldPathThenCreateOfTheNew) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  Touch(root_ + "/a.txt");
  ASSERT_TRUE(UntilSeen({root_ + "/a.txt", NotifyOp::Create}));
  got_.clear();
  fs::rename(root_ + "/a.txt", root_ + "/b.txt");
  auto evs = UntilMarker();
  std::vector<FSEvent> want = {{root_ + "/a.txt", NotifyOp::Rename},
                               {root_ + "/b.txt", NotifyOp::Create}};
  evs.pop_back();  // the marker
  EXPECT_EQ(evs, want);
}

TEST_F(WatcherTest, DeepChangesAndWritesCarryTheFullPath) {
  ASSERT_FALSE(w_->Add(root_ + "/"));  // cleaned
  fs::create_directories(root_ + "/x/y");
  const std::string f = root_ + "/x/y/f.txt";
  ASSERT_TRUE(UntilSeen({root_ + "/x/y", NotifyOp::Create}));
  Touch(f, "data");
  ASSERT_TRUE(UntilSeen({f, NotifyOp::Write}));
  EXPECT_TRUE(Saw({f, NotifyOp::Create}));
  fs::remove(f);
  ASSERT_TRUE(UntilSeen({f, NotifyOp::Remove}));
}

TEST_F(WatcherTest, WhatIsCreatedInANewFolderBeforeItIsWatchedIsReported) {
  ASSERT_FALSE(w_->Add(root_));
  // Folders and files made as fast as possible, racing the watcher.
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    std::string d = root_ + "/d" + std::to_string(i) + "/sub";
    fs::create_directories(d);
    want.push_back(root_ + "/d" + std::to_string(i));
    want.push_back(d);
    for (int j = 0; j < 5; ++j) {
      want.push_back(d + "/f" + std::to_string(j));
      Touch(want.back());
    }
  }
  ASSERT_TRUE(Until([&] {
    return std::all_of(want.begin(), want.end(), [&](auto& p) {
      return Saw({p, NotifyOp::Create});
    });
  })) << "missing creations";
}

TEST_F(WatcherTest, MovesBetweenFoldersAndAcrossTheTreeEdge) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::create_directories(root_ + "/a");
  fs::create_directories(root_ + "/b");
  Touch(root_ + "/a/f");
  fs::create_directories(outside_ + "/in/deep");
  Touch(outside_ + "/in/deep/g");
  UntilMarker();

  fs::rename(root_ + "/a/f", root_ + "/b/f");   // between folders
  fs::rename(outside_ + "/in", root_ + "/in");  // a folder moved in
  fs::rename(root_ + "/b", outside_ + "/b");    // a folder moved out
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "/a/f", NotifyOp::Remove}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/b/f", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/in", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/b", NotifyOp::Remove}), 1u);
  // Folders moved in or out come as a whole: nothing about their content.
  for (auto& e : evs) {
    EXPECT_FALSE(e.Name.rfind(root_ + "/in/", 0) == 0) << e;
    EXPECT_FALSE(e.Name.rfind(root_ + "/b/", 0) == 0 && e.Name != root_ + "/b/f") << e;
  }
  // The moved-in folder is watched all the way down; the moved-out one no more.
  Touch(root_ + "/in/deep/h");
  Touch(outside_ + "/b/after");
  evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "/in/deep/h", NotifyOp::Create}), 1u);
  EXPECT_EQ(evs.size(), 2u) << "only h and the marker";
}

TEST_F(WatcherTest, ARenamedFolderReportsUnderItsNewName) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::create_directories(root_ + "/old/inner");
  UntilMarker();
  fs::rename(root_ + "/old", root_ + "/new");
  Touch(root_ + "/new/inner/f");
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "/old", NotifyOp::Rename}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/new", NotifyOp::Create}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/new/inner/f", NotifyOp::Create}), 1u);
}

// A folder renamed before the watcher got to its creation (it was gone under
// its first name when the watcher tried to watch it) is watched under the
// new name, and what was put in it meanwhile is reported.
TEST_F(WatcherTest, AFolderRenamedBeforeItWasWatchedIsWatchedUnderItsNewName) {
  fs::create_directory(root_ + "/y");
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  // Hold the I/O task on a full queue so that it reads the creations late.
  for (size_t i = 0; i <= kEventsCapacity; ++i) Touch(root_ + "/stall" + std::to_string(i));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (w_->Events.Len() < kEventsCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(w_->Events.Len(), kEventsCapacity);
  const std::vector<std::pair<std::string, std::string>> moves = {
      {"/a", "/b"},    // renamed in its folder
      {"/x", "/y/x"},  // moved to another folder of the tree
  };
  for (auto& [from, to] : moves) {
    fs::create_directories(root_ + from + "/inner");
    Touch(root_ + from + "/inner/early");
    fs::rename(root_ + from, root_ + to);
  }
  const auto evs = UntilMarker();
  for (auto& [from, to] : moves) {
    SCOPED_TRACE(to);
    EXPECT_EQ(Count(evs, {root_ + to, NotifyOp::Create}), 1u);
    EXPECT_EQ(Count(evs, {root_ + to + "/inner", NotifyOp::Create}), 1u);
    EXPECT_EQ(Count(evs, {root_ + to + "/inner/early", NotifyOp::Create}), 1u);
    Touch(root_ + to + "/inner/late");
    EXPECT_EQ(Count(UntilMarker(), {root_ + to + "/inner/late", NotifyOp::Create}), 1u);
  }
}

// Names that sort between a folder and its content ("a b", "a-1", "a.old"
// come before "a/..."): the folder's subtree still follows a rename and is
// dropped when it leaves the tree.
TEST_F(WatcherTest, SiblingsThatSortInsideAFolderDoNotHideItsSubtree) {
  for (auto& d : {"/a/inner", "/a b", "/a.old", "/m/inner", "/m-1"})
    fs::create_directories(root_ + d);
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::rename(root_ + "/a", root_ + "/z");
  fs::rename(root_ + "/m", outside_ + "/m");
  UntilMarker();
  Touch(root_ + "/z/inner/f");
  Touch(outside_ + "/m/inner/f");
  auto evs = UntilMarker();
  evs.pop_back();
  EXPECT_EQ(evs, (std::vector<FSEvent>{{root_ + "/z/inner/f", NotifyOp::Create}}));
}

TEST_F(WatcherTest, ADeletedRootIsReportedOnceAsRemove) {
  fs::create_directories(root_ + "/a/b");
  Touch(root_ + "/a/b/f");
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::remove_all(root_);
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_, NotifyOp::Remove}), 1u);
  EXPECT_EQ(Count(evs, {root_ + "/a/b/f", NotifyOp::Remove}), 1u);
  // Made again, the folder is no longer watched.
  fs::create_directory(root_);
  Touch(root_ + "/again");
  evs = UntilMarker();
  EXPECT_EQ(evs.size(), 1u);
  EXPECT_TRUE(w_->Remove(root_).HasText(std::string(ErrTextNoWatch) + ": " + root_));
}

TEST_F(WatcherTest, RemoveAndDoubleAdd) {
  EXPECT_TRUE(w_->Remove(root_).HasText("can't remove non-existent watcher: " + root_));
  ASSERT_FALSE(w_->Add(other_));
  // Two spellings of one folder (a symbolic link, a dot) make one watch.
  fs::create_directory_symlink(root_, base_ + "/link");
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(base_ + "/link/."));
  Touch(root_ + "/once");
  auto evs = UntilMarker();
  EXPECT_EQ(Count(evs, {root_ + "/once", NotifyOp::Create}), 1u);

  ASSERT_FALSE(w_->Remove(root_));
  Touch(root_ + "/unseen");
  evs = UntilMarker();
  EXPECT_EQ(evs.size(), 1u) << evs.front();
  EXPECT_FALSE(w_->Remove(root_ + "/missing").Ok());
}

TEST_F(WatcherTest, AttributeChangesAreWritesExceptTheShellStatus) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  const std::string f = root_ + "/f", d = root_ + "/d";
  Touch(f);
  fs::create_directory(d);
  UntilMarker();
  auto set = [](const std::string& p, const char* name, const char* v) {
    ASSERT_EQ(::setxattr(p.c_str(), name, v, std::strlen(v), 0), 0) << std::strerror(errno);
  };
  const FSEvent fw{f, NotifyOp::Write}, dw{d, NotifyOp::Write};
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t fileWrites, dirWrites;
  };
  const std::vector<Case> cases = {
      {"shell status",
       [&] {
         set(f, "user.vantry.shell.status", "4");
         set(d, "user.vantry.shell.status", "4");
       },
       0, 0},
      {"read-only", [&] { ::chmod(f.c_str(), 0444); }, 1, 0},
      {"owner", [&] { (void)!::chown(f.c_str(), 65534, 65534); }, 0, 0},
      {"write time",
       [&] { fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1)); }, 1,
       0},
  };
  for (auto& c : cases) {
    c.change();
    auto evs = UntilMarker();
    EXPECT_EQ(Count(evs, fw), c.fileWrites) << c.what;
    EXPECT_EQ(Count(evs, dw), c.dirWrites) << c.what;
    EXPECT_EQ(evs.size(), 1 + c.fileWrites + c.dirWrites) << c.what;
  }
}

// A shell status is not a change whatever the item's history: there before
// the watch, renamed, or inside a renamed folder.
TEST_F(WatcherTest, AShellStatusIsNoWriteForItemsThereBeforeOrRenamed) {
  fs::create_directories(root_ + "/d/sub");
  for (auto& p : {"/old", "/moved", "/d/sub/f"}) Touch(root_ + p);
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  fs::rename(root_ + "/moved", root_ + "/renamed");
  fs::rename(root_ + "/d", root_ + "/e");
  UntilMarker();
  for (auto& p : {"/old", "/renamed", "/e", "/e/sub", "/e/sub/f"}) {
    const std::string full = root_ + p;
    ASSERT_EQ(::setxattr(full.c_str(), "user.vantry.shell.status", "4", 1, 0), 0)
        << std::strerror(errno);
    auto evs = UntilMarker();
    EXPECT_EQ(evs.size(), 1u) << p << ": " << evs.front();
  }
}

// Windows reports what a placeholder shows (pinned, unpinned, recall on
// access), not the provider's bookkeeping such as the in-sync state.
TEST_F(WatcherTest, PlaceholderPinChangesAreWritesButInSyncChangesAreNot) {
  std::string why;
  if (!cfapi::standin::Supported(base_, &why)) GTEST_SKIP() << why;
  cfapi::CfSyncRegistration reg;
  reg.ProviderName = "Torvanel";
  reg.ProviderVersion = "v1";
  ASSERT_FALSE(cfapi::CfRegisterSyncRoot(root_, reg, {}, cfapi::CF_REGISTER_FLAG_UPDATE));
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Add(other_));
  std::vector<cfapi::CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = "p";
  e[0].FsMetadata.FileSize = 10;
  e[0].Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  ASSERT_FALSE(cfapi::CfCreatePlaceholders(root_, e, cfapi::CF_CREATE_FLAG_NONE).Err);
  const std::string p = root_ + "/p";
  UntilMarker();
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(p);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  const FSEvent pw{p, NotifyOp::Write};
  struct Case {
    const char* what;
    std::function<errx::Error()> change;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"not in sync",
       [&] {
         return cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_NOT_IN_SYNC,
                                        cfapi::CF_SET_IN_SYNC_FLAG_NONE);
       },
       0},
      {"in sync",
       [&] {
         return cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_IN_SYNC,
                                        cfapi::CF_SET_IN_SYNC_FLAG_NONE);
       },
       0},
      {"pinned",
       [&] {
         return cfapi::CfSetPinState(*h, cfapi::CF_PIN_STATE_PINNED, cfapi::CF_SET_PIN_FLAG_NONE);
       },
       1},
      {"pinned again",
       [&] {
         return cfapi::CfSetPinState(*h, cfapi::CF_PIN_STATE_PINNED, cfapi::CF_SET_PIN_FLAG_NONE);
       },
       0},
      {"unpinned",
       [&] {
         return cfapi::CfSetPinState(*h, cfapi::CF_PIN_STATE_UNPINNED, cfapi::CF_SET_PIN_FLAG_NONE);
       },
       1},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.change()) << c.what;
    auto evs = UntilMarker();
    EXPECT_EQ(Count(evs, pw), c.writes) << c.what;
  }
}

TEST_F(WatcherTest, ARootReachedThroughALinkIsWatched) {
  fs::create_directory_symlink(root_, base_ + "/link");
  ASSERT_FALSE(w_->Add(base_ + "/link"));
  ASSERT_FALSE(w_->Add(other_));
  fs::create_directory(root_ + "/sub");
  Touch(root_ + "/sub/f");
  auto evs = UntilMarker();
  // A file made while its new folder is being watched may come twice.
  EXPECT_GE(Count(evs, {base_ + "/link/sub/f", NotifyOp::Create}), 1u);
}

TEST_F(WatcherTest, ASingleFileWatchReportsOnlyThatFile) {
  Touch(root_ + "/watched");
  Touch(root_ + "/sibling");
  ASSERT_FALSE(w_->Add(root_ + "/watched"));
  ASSERT_FALSE(w_->Add(other_));
  Touch(root_ + "/sibling", "x");
  Touch(root_ + "/watched", "x");
  auto evs = UntilMarker();
  evs.pop_back();
  // Truncation and writing may come as one write event or two.
  ASSERT_FALSE(evs.empty());
  for (auto& e : evs) EXPECT_EQ(e, (FSEvent{root_ + "/watched", NotifyOp::Write}));
  fs::remove(root_ + "/watched");
  evs = UntilMarker();
  evs.pop_back();
  EXPECT_EQ(evs, (std::vector<FSEvent>{{root_ + "/watched", NotifyOp::Remove}}));
}

TEST_F(WatcherTest, CloseIsIdempotentAndEndsTheStreams) {
  ASSERT_FALSE(w_->Add(root_));
  ASSERT_FALSE(w_->Close());
  ASSERT_FALSE(w_->Close());
  EXPECT_TRUE(w_->Add(root_).HasText("watcher already closed"));
  EXPECT_TRUE(w_->Events.Closed());
  EXPECT_TRUE(w_->Errors.Closed());
  EXPECT_FALSE(w_->Events.Recv().has_value());
}

TEST_F(WatcherTest, CloseWhileTheConsumerLagsDoesNotHang) {
  ASSERT_FALSE(w_->Add(root_));
  for (int i = 0; i < 200; ++i) Touch(root_ + "/f" + std::to_string(i));
  // Nobody reads: the I/O task is (or soon will be) stuck on a full queue
  // when Close comes.
  ASSERT_FALSE(w_->Close());
  EXPECT_LE(w_->Events.Len(), kEventsCapacity);
}

TEST_F(WatcherTest, AnOverflowIsReportedAndWatchingGoesOn) {
  int maxQueued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  ASSERT_FALSE(w_->Add(root_));
  // Stall the I/O task on a full queue, then overflow the kernel's queue.
  Touch(root_ + "/first");
  for (int i = 0; i < maxQueued + 8000; ++i) {  // beyond what one read takes in
    int fd =
        ::open((root_ + "/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ::close(fd);
  }
  ASSERT_TRUE(Until([&] { return !errs_.empty(); }));
  EXPECT_EQ(errs_.front(), "short read in readEvents()");
  fs::create_directory(root_ + "/later");
  Touch(root_ + "/later/f");
  EXPECT_TRUE(UntilSeen({root_ + "/later/f", NotifyOp::Create}));
}

// A Windows watch holds the changes made while its I/O task is busy in one
// 64 KiB buffer; "if the buffer overflows, the entire contents of the buffer
// are discarded" and the read completes with 0 bytes
// (learn.microsoft.com/windows/win32/api/winbase/nf-winbase-readdirectorychangesw),
// which the watcher reports as "short read in readEvents()". The I/O task is
// busy whenever the consumer leaves Events full (50 events), so a burst of a
// few thousand changes made meanwhile is lost as a whole; folders made in it
// are watched all the same.
TEST_F(WatcherTest, ABurstMadeWhileTheConsumerLagsOverflowsTheBuffer) {
  struct Case {
    const char* name;
    size_t bufferSize;
    bool lost;
  } cases[] = {
      {"the Windows buffer", kWatchBufferSize, true},
      {"no bound", 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_->Close();
    w_ = NewWatcher({c.bufferSize}).value();
    got_.clear();
    errs_.clear();
    std::string dir = root_ + "/" + std::to_string(c.bufferSize);
    fs::create_directory(dir);
    ASSERT_FALSE(w_->Add(dir));
    for (int i = 0; i < 60; ++i) Touch(dir + "/first" + std::to_string(i));
    // Wait (bounded) until the queue is full: from here the I/O task waits.
    for (int i = 0; i < 10000 && w_->Events.Len() < kEventsCapacity; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(w_->Events.Len(), kEventsCapacity);
    // 3000 records of 36 bytes: 108 000 bytes, more than the buffer holds.
    fs::create_directory(dir + "/new");
    for (int i = 0; i < 3000; ++i) {
      int fd = ::open((dir + "/new/f" + std::to_string(1000 + i)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ::close(fd);
    }
    std::string last = dir + "/new/f3999";
    if (c.lost) {
      ASSERT_TRUE(Until([&] { return !errs_.empty(); }));
    } else {
      ASSERT_TRUE(UntilSeen({last, NotifyOp::Create}));
    }
    std::string after = dir + "/new/after";
    Touch(after);  // the folder made in the burst is watched
    ASSERT_TRUE(UntilSeen({after, NotifyOp::Create}));
    size_t burst = std::count_if(got_.begin(), got_.end(), [&](const FSEvent& e) {
      return e.Name.starts_with(dir + "/new/f");
    });
    if (c.lost) {
      EXPECT_EQ(errs_, std::vector<std::string>{"short read in readEvents()"});
      EXPECT_EQ(burst, 0u);
      EXPECT_EQ(Count(got_, {dir + "/first0", NotifyOp::Create}), 1u);  // read before
    } else {
      EXPECT_TRUE(errs_.empty());
      EXPECT_EQ(burst, 3000u);
    }
  }
}

}  // namespace
}  // namespace windowsx

// The local listing over a real item store: what it lists, what fails the
// whole listing, the desktop.ini side effect, and the lock shared with
// discovery.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "user/localfs/localfs.h"
#include "user/tools/tools.h"
#include "user/testing.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace localfs {
namespace {

namespace fs = std::filesystem;
namespace fsync = ::vantry::fsync;

// The real store, with one path made to fail or to wait.
class TestDB : public usertest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  errx::Result<userdb::FileSystemItem> GetFileSystemItem(const std::string& p) override {
    std::unique_lock<std::mutex> l(mu);
    if (p == blockPath) {
      blocked = true;
      cv.notify_all();
      cv.wait(l, [&] { return !blockPath.size(); });
    }
    auto it = fail.find(p);
    if (it != fail.end()) return it->second;
    l.unlock();
    return ForwardingDB::GetFileSystemItem(p);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, errx::Error> fail;
  std::string blockPath;
  bool blocked = false;
};

userdb::FileSystemItem Item(std::string name, bool dir, std::string etag = "",
                            fsync::CommitedFlag c = fsync::CommitedYes) {
  userdb::FileSystemItem i;
  i.Name = std::move(name);
  i.Dir = dir;
  i.Etag = std::move(etag);
  i.Commited = c;
  return i;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    dir = usertest::StandinDir("localfs_test", &why);
    if (dir.empty()) GTEST_SKIP() << why;
    root = dir + "/4f1c2d3e-0000-4000-8000-000000000002";
    fs::create_directories(root);
    ASSERT_FALSE(windowsx::registerSyncRoot(root));
    auto real = userdb::NewUserDB("sub", root);
    ASSERT_TRUE(real.ok()) << real.error().Text();
    db = std::make_shared<TestDB>(*real);
    px = pathx::New(logx::Logger(), pathx::ChildLookup{}, root, "sub");
    lfs = New(contextx::Background(), db, logx::Logger(), px, "sub");
  }
  void TearDown() override {
    if (db) db->Close();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::map<std::string, fsync::LocalItem> List(const std::string& p) {
    fsync::LocalItems out;
    fsync::Error err = lfs->GetChildren(p, out);
    EXPECT_FALSE(err) << err.Message();
    std::map<std::string, fsync::LocalItem> m;
    for (auto& li : out) m[li.RelativePath] = li;
    EXPECT_EQ(m.size(), out.size());
    return m;
  }

  std::string dir, root;
  std::shared_ptr<TestDB> db;
  std::shared_ptr<pathx::Handle> px;
  std::shared_ptr<LocalFS> lfs;
};

TEST_F(Listing, ListsTheStoreNotTheDisk) {
  ASSERT_FALSE(db->CreateFileSystemItem("/home", Item("home", true)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/a.txt", Item("a.txt", false, "etag-a")));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/new", Item("new", true, "", fsync::CommitedNo)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/gone", Item("gone", false, "", fsync::CommitedAwaitingRemoteDeletion)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/new/empty", Item("empty", true)));

  auto home = List("/home");
  ASSERT_EQ(home.size(), 3u);
  EXPECT_EQ(home["/home/a.txt"].Etag, "etag-a");
  EXPECT_FALSE(home["/home/a.txt"].Dir);
  EXPECT_EQ(home["/home/a.txt"].Commited, fsync::CommitedYes);
  EXPECT_TRUE(home["/home/new"].Dir);
  EXPECT_EQ(home["/home/new"].Commited, fsync::CommitedNo);
  EXPECT_EQ(home["/home/gone"].Commited, fsync::CommitedAwaitingRemoteDeletion);
  EXPECT_TRUE(List("/home/new/empty").empty()) << "a folder without children";
  EXPECT_TRUE(List("/nowhere").empty()) << "a folder the store does not know";
  EXPECT_EQ(List("/").size(), 1u);
}

// A decision's re-check reads one entry: it must find what the listing of
// its folder would hold for that path, and nothing else.
TEST_F(Listing, OneChildIsWhatTheListingHoldsForIt) {
  ASSERT_FALSE(db->CreateFileSystemItem("/home", Item("home", true)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/a.txt", Item("a.txt", false, "etag-a")));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/new", Item("new", true, "", fsync::CommitedNo)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/new/b", Item("b", false)));
  struct Case {
    std::string parent, child;
  };
  for (const Case& c : {Case{"/home", "/home/a.txt"}, Case{"/home", "/home/new"}, Case{"/home", "/home/A.txt"},
                        Case{"/home", "/home/missing"}, Case{"/home", "/home/new/b"}, Case{"/", "/home"},
                        Case{"/nowhere", "/nowhere/a"}, Case{"/", "/"}}) {
    fsync::LocalItems one;
    fsync::Error err = lfs->GetChild(c.parent, c.child, one);
    EXPECT_FALSE(err) << c.child << ": " << err.Message();
    auto all = List(c.parent);
    auto it = all.find(c.child);
    ASSERT_EQ(one.size(), it == all.end() ? 0u : 1u) << c.parent << " " << c.child;
    if (one.empty()) continue;
    EXPECT_EQ(one[0].RelativePath, it->second.RelativePath);
    EXPECT_EQ(one[0].Dir, it->second.Dir);
    EXPECT_EQ(one[0].Etag, it->second.Etag);
    EXPECT_EQ(one[0].Commited, it->second.Commited);
  }
  // Only its own record is read: a broken sibling fails the listing, not it.
  {
    std::lock_guard<std::mutex> l(db->mu);
    db->fail = {{"/home/new", errx::Error::New("MDB_CORRUPTED: Located page was wrong type")}};
  }
  fsync::LocalItems one;
  EXPECT_FALSE(lfs->GetChild("/home", "/home/a.txt", one));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(lfs->GetChild("/home", "/home/new", one)) << "its own failure is still one";
}

TEST_F(Listing, AnyOtherStoreFailureFailsTheWholeListing) {
  ASSERT_FALSE(db->CreateFileSystemItem("/home", Item("home", true)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/a", Item("a", false)));
  ASSERT_FALSE(db->CreateFileSystemItem("/home/b", Item("b", false)));
  const errx::Error notFound = dbtools::ErrNotFound();
  const errx::Error broken = errx::Error::New("MDB_CORRUPTED: Located page was wrong type");
  struct Case {
    std::string path;
    errx::Error err;
  };
  for (const Case& c : {Case{"/home/b", notFound}, Case{"/home/a", broken}, Case{"/home", broken}}) {
    {
      std::lock_guard<std::mutex> l(db->mu);
      db->fail = {{c.path, c.err}};
    }
    fsync::LocalItems out;
    fsync::Error err = lfs->GetChildren("/home", out);
    EXPECT_TRUE(err) << c.path;
    EXPECT_EQ(err.Message(), c.err.Text());
    EXPECT_TRUE(tools::FromEngineError(err).SameAs(c.err)) << "the store's own error travels back";
    EXPECT_TRUE(out.empty()) << "nothing of a partial list";
  }
}

TEST_F(Listing, ListingTheRootWritesTheSpecialFolders) {
  for (auto d : {"home", "trash", "shares"}) {
    fs::create_directories(root + "/" + d);
    ASSERT_FALSE(db->CreateFileSystemItem(std::string("/") + d, Item(d, true)));
  }
  EXPECT_EQ(List("/").size(), 3u);
  for (auto d : {"home", "trash", "shares"}) {
    EXPECT_TRUE(fs::exists(root + "/" + d + "/desktop.ini")) << d;
  }
}

TEST_F(Listing, LockSharedWithDiscovery) {
  ASSERT_FALSE(db->CreateFileSystemItem("/home", Item("home", true)));
  // A listing that is inside the store when discovery asks for the lock.
  {
    std::lock_guard<std::mutex> l(db->mu);
    db->blockPath = "/home";
  }
  std::thread listing([&] { List("/home"); });
  {
    std::unique_lock<std::mutex> l(db->mu);
    db->cv.wait(l, [&] { return db->blocked; });
  }
  auto [c, cancel] = contextx::WithCancel(contextx::Background());
  errx::Error lockErr;
  std::thread discovery([&, c = c] { lockErr = lfs->Lock(c); });
  cancel();
  discovery.join();
  EXPECT_TRUE(lockErr.Is(contextx::Canceled())) << lockErr.Text();
  {
    std::lock_guard<std::mutex> l(db->mu);
    db->blockPath.clear();
    db->cv.notify_all();
  }
  listing.join();

  // Held by discovery: a listing waits until it is released.
  ASSERT_FALSE(lfs->Lock(contextx::Background()));
  std::atomic<bool> listed{false};
  std::thread waiting([&] {
    List("/home");
    listed = true;
  });
  auto [c2, cancel2] = contextx::WithCancel(contextx::Background());
  cancel2();
  EXPECT_TRUE(lfs->Lock(c2).Is(contextx::Canceled()));
  EXPECT_FALSE(listed.load());
  lfs->Unlock();
  waiting.join();
  EXPECT_TRUE(listed.load());
}

}  // namespace
}  // namespace localfs

/*
 * Exercises userdb::DB, a store of file-system items addressed by slash paths. Items are saved as
 * JSON records keyed by 16-byte ids in an LMDB file guarded by a ".lock" file, with an in-memory
 * cache that expires on an injectable clock. The fixture opens a fresh store with a FakeClock
 * before each test, so cache sweeps and lock waits advance only when a test moves the clock. Small
 * helpers build file and folder items. Tests then write through the DB and check the results three
 * ways: through the API, after a reopen that bypasses the cache, and as raw records edited or read
 * with RawUpdate and RawRecords. The edited records simulate damage.
 */
#include "db/userdb/userdb.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db/storetest.h"
#include "x/syncx/clock.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace {

using model::CommitedAwaitingRemoteDeletion;
using model::CommitedNo;
using model::CommitedYes;
using model::FileSystemItem;
using model::FileSystemItemUpdate;
using namespace std::chrono_literals;

// Lets tests write times as RFC 3339 text.
dbtools::WallTime At(const char* rfc3339) { return dbtools::ParseRFC3339(rfc3339).value(); }

// A file defaults to size 10 and a time with microseconds, which the store keeps only to the
// millisecond. Its etag is "e-" plus the name, and its state is CommitedYes.
FileSystemItem File(const std::string& name, uint64_t size = 10,
                    dbtools::WallTime t = At("2026-03-04T05:06:07.123456Z")) {
  FileSystemItem f;
  f.Name = name;
  f.Size = size;
  f.ModifiedAt = t;
  f.Etag = "e-" + name;
  f.Commited = CommitedYes;
  return f;
}

// A folder carries no size or time. Its commit state is the model's default.
FileSystemItem Dir(const std::string& name) {
  FileSystemItem d;
  d.Dir = true;
  d.Name = name;
  d.Etag = "d-" + name;
  return d;
}

class UserDBTest : public ::testing::Test {
 protected:
  // Every fixture test starts with an open store. TearDown closes it only while db is set, so
  // tests that reset db skip that Close.
  void SetUp() override { Open(); }
  void TearDown() override {
    if (db) db->Close();
  }
  // The fake clock is injected here, so cache expiry and the lock wait move only with
  // clock.Advance.
  void Open() {
    userdb::Options o;
    o.clock = &clock;
    auto r = userdb::NewUserDB("0f8fad5b-d9cb-469f-a165-70867728950e", dir.account(), o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    db = *r;
  }
  // Closing and opening the same file drops the cache, so later reads show what was actually
  // written.
  void Reopen() {
    db->Close();
    Open();
  }
  std::string DBPath() const { return dir.account() + ".db"; }
  // Records a failure but still returns an empty item, so the rest of the test can go on running.
  FileSystemItem Get(const std::string& p) {
    auto r = db->GetFileSystemItem(p);
    EXPECT_TRUE(r.ok()) << p << ": " << r.error().Text();
    return r.ok() ? *r : FileSystemItem{};
  }
  bool NotFound(const std::string& p) {
    return dbtools::IsNotFound(db->GetFileSystemItem(p).error());
  }
  // /d, /d/f1, /d/sub, /d/sub/f2
  void MakeTree() {
    ASSERT_FALSE(db->CreateFileSystemItem("/d", Dir("d")));
    ASSERT_FALSE(db->CreateFileSystemItem("/d/f1", File("f1")));
    ASSERT_FALSE(db->CreateFileSystemItem("/d/sub", Dir("sub")));
    ASSERT_FALSE(db->CreateFileSystemItem("/d/sub/f2", File("f2")));
  }

  TempDir dir;
  syncx::FakeClock clock;
  std::shared_ptr<userdb::DB> db;
};

TEST_F(UserDBTest, FreshStoreHoldsOnlyTheRoot) {
  auto root = Get("/");
  EXPECT_TRUE(root.Dir);
  EXPECT_TRUE(root.ID.IsZero());
  EXPECT_TRUE(root.Children.empty());
  EXPECT_EQ(root.Commited, CommitedYes);
  db->Close();
  auto recs = RawRecords(DBPath());
  ASSERT_EQ(recs.size(), 1u);
  // The root's key is sixteen zero bytes, matching its all-zero ID. A fresh store holds exactly
  // this one record.
  EXPECT_EQ(recs[0].first, std::string(16, '\0'));
  EXPECT_EQ(recs[0].second,
            R"({"id":"00000000-0000-0000-0000-000000000000","dir":true,"name":"","modifiedAt":"0001-01-01T00:00:00Z","size":0,"etag":"","commited":0,"children":{}})");
  for (auto p : {DBPath(), DBPath() + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    // The attribute check only runs where attributes can be read; elsewhere only the 0600 mode is
    // checked.
    auto attrs = windowsx::GetFileAttributesValue(p);
    if (attrs.ok()) {
      EXPECT_EQ(*attrs, windowsx::kHiddenSystemAttributes) << p;
    }
  }
  // Resetting db here keeps TearDown from closing the store a second time.
  db.reset();
}

TEST_F(UserDBTest, CreateAndReadBack) {
  MakeTree();
  auto f1 = Get("/d/f1");
  EXPECT_EQ(f1.Name, "f1");
  // Written with .123456 seconds, the time is read back as .123: the microseconds are dropped.
  EXPECT_EQ(f1.ModifiedAt, At("2026-03-04T05:06:07.123Z")) << "kept to the millisecond";
  EXPECT_EQ(f1.Size, 10u);
  auto d = Get("/d");
  EXPECT_EQ(d.Children.size(), 2u);
  EXPECT_EQ(d.Children.at("f1").ID, f1.ID);
  EXPECT_FALSE(f1.ID.IsZero());

  // A folder given a size and a time is stored with size 0 and a zero time.
  FileSystemItem odd = Dir("x");
  odd.Size = 99;
  odd.ModifiedAt = At("2026-01-01T00:00:00Z");
  ASSERT_FALSE(db->CreateFileSystemItem("/x", odd));
  auto x = Get("/x");
  EXPECT_EQ(x.Size, 0u);
  EXPECT_TRUE(dbtools::IsZeroTime(x.ModifiedAt));

  Reopen();
  EXPECT_EQ(Get("/d/sub/f2").Name, "f2");
  // After a reopen the whole record, id included, must equal the copy read before.
  EXPECT_EQ(Get("/d/f1"), f1);
}

TEST_F(UserDBTest, CreateErrors) {
  MakeTree();
  struct Case {
    std::string path;
    std::string want;
  };
  // "/" already exists, so creating it reports "already created". An empty path, a relative path,
  // a trailing slash and a doubled slash are all rejected as invalid paths.
  Case cases[] = {
      {"/missing/f", "FileSystemItem not found"},
      {"/d/f1", "FileSystemItem already created"},
      {"/", "FileSystemItem already created"},
      {"", "invalid item path \"\""},
      {"relative", "invalid item path \"relative\""},
      {"/d/", "invalid item path \"/d/\""},
      {"/d//x", "invalid item path \"/d//x\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(db->CreateFileSystemItem(c.path, File("n")).Text(), c.want) << c.path;
  }
}

TEST_F(UserDBTest, UpdateRules) {
  const auto t0 = At("2026-03-04T05:06:07.123Z");
  struct Case {
    const char* name;
    bool dir;
    FileSystemItemUpdate u;
    // expected
    bool wantDir;
    dbtools::WallTime wantTime;
    uint64_t wantSize;
    std::string wantEtag;
    vantry::fsync::CommitedFlag wantCommited;
  };
  // Builds an update in which only the fields the lambda sets are present.
  auto upd = [](auto f) {
    FileSystemItemUpdate u;
    f(u);
    return u;
  };
  // Worked cases: t0 + 400us falls under a millisecond, so it is no change and the state stays
  // CommitedYes. t0 + 2s + 700us is stored as t0 + 2s and makes the item CommitedNo. A changed
  // size forces CommitedNo even when CommitedYes is asked for.
  Case cases[] = {
      {"time differing below a millisecond is no change", false,
       upd([&](auto& u) { u.ModifiedAt = t0 + 400us; u.Size = 10; }), false, t0, 10, "e-n", CommitedYes},
      {"size change wins over an asked CommitedYes", false,
       upd([](auto& u) { u.Size = 11; u.Commited = CommitedYes; }), false, t0, 11, "e-n", CommitedNo},
      {"new time makes it CommitedNo", false,
       upd([&](auto& u) { u.ModifiedAt = t0 + 2s + 700us; }), false, t0 + 2s, 10, "e-n", CommitedNo},
      {"confirming a sync", false,
       upd([](auto& u) { u.Etag = "e2"; u.Commited = CommitedYes; }), false, t0, 10, "e2", CommitedYes},
      {"a folder ignores time and size", true,
       upd([&](auto& u) { u.ModifiedAt = t0; u.Size = 5; }), true, dbtools::kZeroTime, 0, "e-n", CommitedYes},
      {"file becoming a folder loses time and size", false,
       upd([](auto& u) { u.Dir = true; u.Etag = "e3"; }), true, dbtools::kZeroTime, 0, "e3", CommitedYes},
      {"file becoming a folder with its time and size given", false,
       upd([&](auto& u) { u.Dir = true; u.ModifiedAt = t0; u.Size = 10; }), true, dbtools::kZeroTime, 0, "e-n",
       CommitedNo},
      {"commit state alone", false,
       upd([](auto& u) { u.Commited = CommitedNo; }), false, t0, 10, "e-n", CommitedNo},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, /n0, /n1 and so on, so no case sees an earlier case's item.
    std::string p = "/n" + std::to_string(i++);
    FileSystemItem item = c.dir ? Dir("n") : File("n", 10, t0);
    item.Etag = "e-n";
    ASSERT_FALSE(db->CreateFileSystemItem(p, item));
    auto r = db->UpdateFileSystemItem(p, c.u);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Both the record returned by the update and a fresh read must show the same result.
    for (const auto& got : {*r, Get(p)}) {
      EXPECT_EQ(got.Dir, c.wantDir);
      EXPECT_EQ(got.ModifiedAt, c.wantTime);
      EXPECT_EQ(got.Size, c.wantSize);
      EXPECT_EQ(got.Etag, c.wantEtag);
      EXPECT_EQ(got.Commited, c.wantCommited);
    }
  }
  EXPECT_TRUE(dbtools::IsNotFound(db->UpdateFileSystemItem("/nope", {}).error()));
}

TEST_F(UserDBTest, AwaitingRemoteDeletionMarksTheSubtree) {
  MakeTree();
  FileSystemItemUpdate u;
  u.Commited = CommitedAwaitingRemoteDeletion;
  // Marking a folder as awaiting remote deletion carries the state down to every item beneath it.
  ASSERT_TRUE(db->UpdateFileSystemItem("/d", u).ok());
  for (auto p : {"/d", "/d/f1", "/d/sub", "/d/sub/f2"}) {
    EXPECT_EQ(Get(p).Commited, CommitedAwaitingRemoteDeletion) << p;
  }
}

TEST_F(UserDBTest, FolderTurnedIntoFile) {
  MakeTree();
  FileSystemItemUpdate u;
  u.Dir = false;
  auto r = db->UpdateFileSystemItem("/d/sub", u);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Dir);
  EXPECT_EQ(r->Commited, CommitedNo);
  // The former child is still reachable through the record's list.
  Reopen();
  // After a folder becomes a file, its former child is still found and is now marked awaiting
  // remote deletion.
  EXPECT_EQ(Get("/d/sub/f2").Commited, CommitedAwaitingRemoteDeletion);
}

TEST_F(UserDBTest, DanglingReferenceIsRepairedOnLookup) {
  MakeTree();
  auto f2 = Get("/d/sub/f2");
  db->Close();
  // Removes f2's record directly in the file while /d/sub still lists it, leaving a dangling
  // reference.
  ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
    auto r = dbtools::TxnDel(txn, dbi, f2.ID.Bytes());
    return r.error();
  }));
  Open();
  EXPECT_EQ(Get("/d/sub").Children.count("f2"), 1u);
  EXPECT_TRUE(NotFound("/d/sub/f2")) << "the first lookup meets the dangling reference";
  EXPECT_EQ(Get("/d/sub").Children.count("f2"), 0u) << "and removes it";
  EXPECT_TRUE(NotFound("/d/sub/f2"));
  Reopen();
  EXPECT_EQ(Get("/d/sub").Children.count("f2"), 0u) << "the repair is in the file";
  // A write that meets a dangling parent also leaves it repaired.
  auto sub = Get("/d/sub");
  db->Close();
  // The same damage one level up: /d/sub loses its record while /d still lists "sub".
  ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
    return dbtools::TxnDel(txn, dbi, sub.ID.Bytes()).error();
  }));
  Open();
  // The create fails as not found and, as a side effect, drops "sub" from /d.
  EXPECT_TRUE(dbtools::IsNotFound(db->CreateFileSystemItem("/d/sub/new", File("new"))));
  EXPECT_EQ(Get("/d").Children.count("sub"), 0u);
}

TEST_F(UserDBTest, DamagedRecordGivesAClearErrorAndFailedWritesLeaveNoTrace) {
  MakeTree();
  auto f2 = Get("/d/sub/f2");
  db->Close();
  // Replaces f2's record with text that is not JSON.
  ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
    return dbtools::TxnPut(txn, dbi, f2.ID.Bytes(), "{not json");
  }));
  Open();
  auto r = db->GetFileSystemItem("/d/sub/f2");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("is damaged"), std::string::npos) << r.error().Text();

  // Marking /d must visit the damaged record, fail, and change nothing.
  FileSystemItemUpdate u;
  u.Commited = CommitedAwaitingRemoteDeletion;
  // The failed marking must roll back: none of the states above the damage change, in the cache or
  // in the file.
  EXPECT_FALSE(db->UpdateFileSystemItem("/d", u).ok());
  EXPECT_EQ(Get("/d").Commited, CommitedYes);
  EXPECT_EQ(Get("/d/sub").Commited, CommitedYes);
  EXPECT_EQ(Get("/d/f1").Commited, CommitedYes);
  Reopen();
  EXPECT_EQ(Get("/d/sub").Commited, CommitedYes);
}

TEST_F(UserDBTest, Moves) {
  MakeTree();
  auto d = Get("/d");
  auto f2 = Get("/d/sub/f2");

  // Rename within the parent: same identifier, same subtree.
  ASSERT_FALSE(db->MoveItem("/d", "/e", userdb::MoveItemNone));
  EXPECT_TRUE(NotFound("/d"));
  EXPECT_EQ(Get("/e").ID, d.ID);
  EXPECT_EQ(Get("/e").Name, "e");
  EXPECT_EQ(Get("/e/sub/f2").ID, f2.ID);

  // Across parents.
  ASSERT_FALSE(db->CreateFileSystemItem("/other", Dir("other")));
  ASSERT_FALSE(db->MoveItem("/e/sub", "/other/moved", userdb::MoveItemNone));
  EXPECT_TRUE(NotFound("/e/sub"));
  EXPECT_EQ(Get("/other/moved/f2").ID, f2.ID);
  EXPECT_EQ(Get("/e").Children.size(), 1u);

  // Onto an existing entry: it is replaced and its records removed.
  ASSERT_FALSE(db->CreateFileSystemItem("/other/victim", Dir("victim")));
  ASSERT_FALSE(db->CreateFileSystemItem("/other/victim/v", File("v")));
  // Moving a file onto a folder replaces the folder. The folder's own file "v" goes with it.
  ASSERT_FALSE(db->MoveItem("/e/f1", "/other/victim", userdb::MoveItemNone));
  EXPECT_FALSE(Get("/other/victim").Dir);

  // Onto itself: nothing happens.
  ASSERT_FALSE(db->MoveItem("/other/victim", "/other/victim", userdb::MoveItemNone));
  EXPECT_EQ(Get("/other").Children.count("victim"), 1u);

  struct Bad {
    const char* src;
    const char* dst;
  };
  // Rejected moves: into the source's own subtree, onto an ancestor, moving the root, onto the
  // root, and onto an invalid path.
  for (auto b : {Bad{"/other", "/other/moved/in"}, Bad{"/other/moved", "/other"}, Bad{"/", "/x"},
                 Bad{"/other", "/"}, Bad{"/other", "/a/"}}) {
    EXPECT_TRUE(db->MoveItem(b.src, b.dst, userdb::MoveItemNone)) << b.src << " -> " << b.dst;
  }
  EXPECT_TRUE(dbtools::IsNotFound(db->MoveItem("/nope", "/x", userdb::MoveItemNone)));
  EXPECT_TRUE(dbtools::IsNotFound(db->MoveItem("/other/moved", "/nope/x", userdb::MoveItemNone)));
  EXPECT_EQ(Get("/other/moved/f2").ID, f2.ID) << "a failed move changes nothing";

  // Marking instead of moving.
  ASSERT_FALSE(db->MoveItem("/other", "/elsewhere", userdb::MoveItemCommitedNo));
  EXPECT_TRUE(NotFound("/elsewhere"));
  EXPECT_EQ(Get("/other/moved/f2").Commited, CommitedAwaitingRemoteDeletion);

  db->Close();
  // root, e, other, moved, f2, victim(f1): the replaced folder and its file are gone.
  EXPECT_EQ(RawRecords(DBPath()).size(), 6u);
  db.reset();
}

TEST_F(UserDBTest, DeleteRemovesTheSubtreeFromFileAndCache) {
  MakeTree();
  ASSERT_FALSE(db->CreateFileSystemItem("/keep", File("keep")));
  for (auto p : {"/d/sub/f2", "/d/f1"}) Get(p);
  // Six cached items: the root, /d, /d/f1, /d/sub, /d/sub/f2 and /keep.
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 6u);
  ASSERT_FALSE(db->DeleteFileSystemItem("/d"));
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 2u) << "root and /keep";
  EXPECT_TRUE(NotFound("/d"));
  EXPECT_TRUE(NotFound("/d/sub/f2"));
  EXPECT_EQ(Get("/").Children.size(), 1u);
  // Deleting again, deleting under a file, deleting the root and deleting under a missing parent
  // all report not found.
  for (auto p : {"/d", "/keep/x", "/", "/nope/x"}) {
    EXPECT_TRUE(dbtools::IsNotFound(db->DeleteFileSystemItem(p))) << p;
  }
  db->Close();
  EXPECT_EQ(RawRecords(DBPath()).size(), 2u);
  db.reset();
}

// A replacement takes the place of whatever was at the path, subtree and
// all, and leaves no record behind that no path reaches; it fails, changing
// nothing, where a creation would.
TEST_F(UserDBTest, ReplaceTakesThePlaceOfWhateverWasThere) {
  MakeTree();
  // The reads put the items about to be replaced into the cache, so a replace must also drop them
  // there.
  for (auto p : {"/d/sub/f2", "/d/f1"}) Get(p);
  FileSystemItem f = File("sub");
  f.Size = 42;
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/d/sub", true},   // a folder with a file in it
      {"/d/f1", true},    // a file
      {"/d/new", true},   // nothing
      {"/nope/x", false},  // no parent
      {"/", false},
      {"bad", false},
  };
  for (const auto& c : cases) {
    f.Name = userdb::LastComponent(c.path);
    EXPECT_EQ(!db->ReplaceFileSystemItem(c.path, f), c.ok) << c.path;
  }
  EXPECT_TRUE(NotFound("/d/sub/f2"));
  EXPECT_TRUE(NotFound("/nope"));
  for (auto p : {"/d/sub", "/d/f1", "/d/new"}) {
    auto r = Get(p);
    EXPECT_FALSE(r.Dir) << p;
    EXPECT_EQ(r.Size, 42u) << p;
  }
  EXPECT_EQ(Get("/d").Children.size(), 3u);
  db->Close();
  // Root, /d and the three replacements make five records. The old /d/sub/f2 is gone from the
  // file.
  EXPECT_EQ(RawRecords(DBPath()).size(), 5u) << "root, /d and its three files";
  db.reset();
}

TEST_F(UserDBTest, CacheLifetimeOnTheFakeClock) {
  // Cache order after these: root, a, b; all expire at t=30s.
  ASSERT_FALSE(db->CreateFileSystemItem("/a", File("a")));
  ASSERT_FALSE(db->CreateFileSystemItem("/b", File("b")));
  // The root plus the two new files make three cache entries.
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 3u);
  clock.Advance(10s);
  // A write refreshes /a (expires at 40s) but keeps its place; reads refresh nothing.
  FileSystemItemUpdate u;
  u.Etag = "new";
  ASSERT_TRUE(db->UpdateFileSystemItem("/a", u).ok());
  Get("/b");
  clock.Advance(15s);  // 25s
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 3u);
  clock.Advance(5s);  // 30s: root goes; /a holds back the expired /b
  // Expired entries leave in cache order. The sweep stops at /a, which lives to 40s, so /b stays
  // even though it has expired.
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 2u);
  clock.Advance(5s);  // 35s
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 2u);
  clock.Advance(5s);  // 40s
  // At 40s /a expires too, and with it the /b held back behind it.
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 0u);
  EXPECT_EQ(Get("/a").Etag, "new") << "read back from the file";
  // Reading /a loads the root and /a back into the cache.
  EXPECT_EQ(userdb::CacheSizeForTest(*db), 2u);
  db->Close();
  // An open store keeps a sweeper timer pending. After Close none remains.
  EXPECT_EQ(clock.PendingTimers(), 0u) << "Close stops the sweeper";
  db.reset();
}

TEST_F(UserDBTest, NamesThatAreNotUTF8AreRefused) {
  // A name holding byte 0xff is not UTF-8. Both creating it and moving onto it are refused, and
  // the root keeps only /ok.
  EXPECT_TRUE(db->CreateFileSystemItem("/bad\xff", File("bad\xff")));
  ASSERT_FALSE(db->CreateFileSystemItem("/ok", File("ok")));
  EXPECT_TRUE(db->MoveItem("/ok", "/bad\xff", userdb::MoveItemNone));
  EXPECT_EQ(Get("/").Children.size(), 1u);
  EXPECT_EQ(Get("/ok").Name, "ok");
}

TEST_F(UserDBTest, ReturnedRecordsAreCopies) {
  MakeTree();
  auto d = Get("/d");
  // Changing the returned copy must leave the stored record untouched.
  d.Children.clear();
  d.Etag = "changed";
  EXPECT_EQ(Get("/d").Children.size(), 2u);
  EXPECT_EQ(Get("/d").Etag, "d-d");
}

TEST_F(UserDBTest, ClosedStoreRefusesWork) {
  db->Close();
  // A second Close is allowed. After Close, reads fail and writes return an error.
  db->Close();
  EXPECT_FALSE(db->GetFileSystemItem("/").ok());
  EXPECT_TRUE(db->CreateFileSystemItem("/x", File("x")));
  db.reset();
}

TEST(UserDBLock, WaitsTwoSecondsForAnotherHolder) {
  TempDir dir;
  syncx::FakeClock clock;
  std::string lockPath = dir.account() + ".db.lock";
  // The test takes the exclusive flock itself, so the store's opening has to wait for it.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  userdb::Options o;
  o.clock = &clock;
  // Held past the wait: the opening fails.
  auto late = std::async(std::launch::async, [&] { return userdb::NewUserDB("s", dir.account(), o); });
  // Each round waits up to 100ms for the opener to sleep on a timer, then advances 20ms. A hundred
  // rounds cover 2s, past the wait, so the opening gives up.
  for (int i = 0; i < 100 && late.wait_for(0s) != std::future_status::ready; ++i) {
    if (clock.WaitForTimers(1, 100ms)) clock.Advance(20ms);
  }
  auto r = late.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(dbtools::kStoreLocked), std::string::npos) << r.error().Text();

  // Released within the wait: the opening goes on.
  auto inTime = std::async(std::launch::async, [&] { return userdb::NewUserDB("s", dir.account(), o); });
  // Once the opener is waiting, moving 1.5s keeps it inside the 2s limit before the lock is
  // released.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1500ms);
  ::close(fd);
  while (inTime.wait_for(0s) != std::future_status::ready) {
    if (clock.WaitForTimers(1, 50ms)) clock.Advance(20ms);
  }
  auto ok = inTime.get();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();

  // The store's own lock keeps a second opening out.
  auto second = std::async(std::launch::async, [&] { return userdb::NewUserDB("s", dir.account(), o); });
  while (second.wait_for(0s) != std::future_status::ready) {
    // Two pending timers means the open store's sweeper plus the waiting opener. Stepping 500ms
    // runs out the second opener's wait.
    if (clock.WaitForTimers(2, 50ms)) clock.Advance(500ms);
  }
  EXPECT_FALSE(second.get().ok());
  (*ok)->Close();
}

TEST(UserDBMap, GrowsWhenFull) {
  TempDir dir;
  userdb::Options o;
  // A 64 KiB map is too small for 20 folders of 50 files each. The file must grow, and the check
  // below confirms it ends up larger than 64 KiB.
  o.initialMapSize = 64 << 10;
  std::vector<std::string> paths;
  {
    auto db = userdb::NewUserDB("s", dir.account(), o);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    for (int d = 0; d < 20; ++d) {
      std::string dp = "/dir" + std::to_string(d);
      ASSERT_FALSE((*db)->CreateFileSystemItem(dp, Dir("x")));
      for (int f = 0; f < 50; ++f) {
        std::string fp = dp + "/file-with-a-longer-name-" + std::to_string(f);
        ASSERT_FALSE((*db)->CreateFileSystemItem(fp, File("f"))) << fp;
        paths.push_back(fp);
      }
    }
    (*db)->Close();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.account() + ".db").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 64 << 10);
  auto db = userdb::NewUserDB("s", dir.account(), o);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  // After a reopen with the same small initial size, all 1000 files must still be readable.
  for (auto& p : paths) ASSERT_TRUE((*db)->GetFileSystemItem(p).ok()) << p;
  (*db)->Close();
}

TEST(UserDBConcurrency, ParallelReadersAndWriters) {
  TempDir dir;
  auto opened = userdb::NewUserDB("s", dir.account());
  ASSERT_TRUE(opened.ok());
  auto db = *opened;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Four threads each create a folder and a hundred files, so the root's children list is
    // written concurrently from all four.
    ts.emplace_back([&, t] {
      std::string base = "/t" + std::to_string(t);
      ASSERT_FALSE(db->CreateFileSystemItem(base, Dir("t")));
      for (int i = 0; i < 100; ++i) {
        std::string p = base + "/f" + std::to_string(i);
        ASSERT_FALSE(db->CreateFileSystemItem(p, File("f")));
        ASSERT_TRUE(db->GetFileSystemItem(p).ok());
        ASSERT_TRUE(db->GetFileSystemItem("/").ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t) {
    // Every folder must end with exactly its 100 children: no child entry was lost to a racing
    // write.
    EXPECT_EQ(db->GetFileSystemItem("/t" + std::to_string(t))->Children.size(), 100u);
  }
  db->Close();
}

TEST(UserDBOpen, FileThatIsNotAStore) {
  TempDir dir;
  {
    std::ofstream out(dir.account() + ".db", std::ios::binary);
    // 64 KiB of 'x' bytes is not an LMDB file. The opening must fail with that message, not
    // overwrite the file.
    out << std::string(64 << 10, 'x');
  }
  auto db = userdb::NewUserDB("s", dir.account());
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().Text().find("not an LMDB file"), std::string::npos) << db.error().Text();
}

TEST(Paths, ParentAndLastComponent) {
  struct Case {
    const char* p;
    const char* parent;
    const char* last;
  };
  // A top-level path has "/" as its parent.
  for (auto c : {Case{"/a", "/", "a"}, Case{"/a/b", "/a", "b"}, Case{"/a/b/c", "/a/b", "c"}}) {
    EXPECT_EQ(userdb::ParentPath(c.p), c.parent);
    EXPECT_EQ(userdb::LastComponent(c.p), c.last);
  }
}

// A record whose id is not its key must not stand in for the record it
// names: a missing id reads as the root's.
TEST_F(UserDBTest, RecordHoldingAnotherIdIsDamaged) {
  MakeTree();
  auto f1 = Get("/d/f1");
  auto f2 = Get("/d/sub/f2");
  struct Case {
    const char* name;
    std::string json;
  };
  Case cases[] = {
      {"no id", R"({"dir":false,"name":"f2","size":3,"children":{}})"},
      {"sibling's id", R"({"id":")" + f1.ID.String() + R"(","dir":false,"name":"f2","size":3,"children":{}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->Close();
    ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
      return dbtools::TxnPut(txn, dbi, f2.ID.Bytes(), c.json);
    }));
    Open();
    // f1 is read first so that it sits in the cache when the damaged record is met.
    Get("/d/f1");  // cached before the damaged record is met
    auto r = db->GetFileSystemItem("/d/sub/f2");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("is damaged"), std::string::npos) << r.error().Text();
    auto root = Get("/");
    EXPECT_TRUE(root.Dir);
    EXPECT_TRUE(root.ID.IsZero());
    EXPECT_EQ(root.Children.count("d"), 1u);
    // Meeting the damaged record must not disturb the cached f1 or the root.
    EXPECT_EQ(Get("/d/f1"), f1);
    FileSystemItemUpdate u;
    u.Etag = "x";
    // Writing to the damaged record fails, and the file is left as it was.
    EXPECT_FALSE(db->UpdateFileSystemItem("/d/sub/f2", u).ok());
    Reopen();
    EXPECT_EQ(Get("/").Children.count("d"), 1u);
    EXPECT_EQ(Get("/d/f1"), f1);
  }
}

// A damaged child reference back up the tree (to the root or a parent) must
// not make a delete, a replacing move or a marking reach the records above.
TEST_F(UserDBTest, ReferenceBackUpTheTreeReachesNothingAbove) {
  enum Op { Delete, MoveOnto, Mark };
  int n = 0;
  for (Op op : {Delete, MoveOnto, Mark}) {
    for (bool toRoot : {true, false}) {
      SCOPED_TRACE(std::to_string(op) + (toRoot ? " to the root" : " to the parent"));
      // c/d/f1, c/d/sub/f2, c/keep; c/d/sub also lists "loop" pointing up.
      std::string c = "/c" + std::to_string(n++);
      ASSERT_FALSE(db->CreateFileSystemItem(c, Dir("c")));
      ASSERT_FALSE(db->CreateFileSystemItem(c + "/d", Dir("d")));
      ASSERT_FALSE(db->CreateFileSystemItem(c + "/d/f1", File("f1")));
      ASSERT_FALSE(db->CreateFileSystemItem(c + "/d/sub", Dir("sub")));
      ASSERT_FALSE(db->CreateFileSystemItem(c + "/d/sub/f2", File("f2")));
      ASSERT_FALSE(db->CreateFileSystemItem(c + "/keep", File("keep")));
      auto sub = Get(c + "/d/sub");
      // Adds a child "loop" to /c/d/sub that points back at the root or at /c/d, then writes the
      // record straight into the file.
      sub.Children["loop"] = model::FileSystemItemChild{toRoot ? model::rootUUID : Get(c + "/d").ID};
      db->Close();
      ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
        return dbtools::TxnPut(txn, dbi, sub.ID.Bytes(), sub.ToJSON());
      }));
      Open();
      switch (op) {
        // The delete succeeds, but nothing above /c/d/sub may be removed.
        case Delete: EXPECT_FALSE(db->DeleteFileSystemItem(c + "/d/sub")); break;
        // Moving /keep onto /c/d/sub replaces it without reaching the records above.
        case MoveOnto: EXPECT_FALSE(db->MoveItem(c + "/keep", c + "/d/sub", userdb::MoveItemNone)); break;
        case Mark: {
          FileSystemItemUpdate u;
          u.Commited = CommitedAwaitingRemoteDeletion;
          // Marking meets the loop and fails, changing nothing.
          EXPECT_FALSE(db->UpdateFileSystemItem(c + "/d/sub", u).ok()) << "a cycle";
          break;
        }
      }
      Reopen();
      // n equals the number of /cN folders created so far. Every one of them must still hang from
      // the root.
      EXPECT_EQ(Get("/").Children.size(), static_cast<size_t>(n));
      EXPECT_EQ(Get("/").Commited, CommitedYes);
      EXPECT_EQ(Get(c + "/d").Commited, CommitedYes);
      EXPECT_EQ(Get(c + "/d/f1").Commited, CommitedYes);
      // A MoveOnto case moved /keep away, so it is looked up only in the other cases.
      if (op != MoveOnto) {
        EXPECT_EQ(Get(c + "/keep").Name, "keep");
      }
    }
  }
}

}  // namespace

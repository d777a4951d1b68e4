/*
 * Checks that opening the user store through userdb::NewUserDB turns a legacy file, whose records
 * are keyed by path and list children by path, into the current layout keyed by 16-byte ids. Each
 * fixture test first writes raw legacy records into the account's ".db" file in one transaction.
 * It then opens the store with a logger backed by a memory sink. Results are read back both
 * through the opened DB and as raw key/value records. The cases cover a full conversion, a store
 * already current, broken child references and damaged records; a last test covers the old store
 * on an empty account.
 */
#include "db/userdb/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/olddb/olddb.h"
#include "db/storetest.h"
#include "db/userdb/userdb.h"

namespace {

using model::CommitedAwaitingRemoteDeletion;
using model::CommitedNo;
using model::CommitedYes;

// Builds one legacy record as JSON text. The children object holds child paths as keys with null
// values, and ordered_json keeps the fields in the order written.
std::string Legacy(bool dir, const std::string& path, const std::string& time, uint64_t size,
                   const std::string& etag, int commited, std::vector<std::string> children) {
  nlohmann::ordered_json j;
  j["dir"] = dir;
  j["path"] = path;
  j["modifiedAt"] = time;
  j["size"] = size;
  j["etag"] = etag;
  j["commited"] = commited;
  j["children"] = nlohmann::ordered_json::object();
  for (auto& c : children) j["children"][c] = nullptr;
  return j.dump();
}

class MigrateTest : public ::testing::Test {
 protected:
  std::string DBPath() const { return dir.account() + ".db"; }
  // Writes every record in a single RawUpdate transaction, keyed by the legacy path. A falsy
  // errx::Error means success, so ASSERT_FALSE fails the test on any write error.
  void WriteLegacy(const std::vector<std::pair<std::string, std::string>>& recs) {
    ASSERT_FALSE(RawUpdate(DBPath(), [&](MDB_txn* txn, MDB_dbi dbi) -> errx::Error {
      for (auto& [k, v] : recs) {
        if (auto err = dbtools::TxnPut(txn, dbi, k, v)) return err;
      }
      return {};
    }));
  }
  // Passes the fixture's logger so that migration messages reach the sink, which the tests search
  // afterwards.
  errx::Result<std::shared_ptr<userdb::DB>> Open() {
    userdb::Options o;
    o.log = log;
    return userdb::NewUserDB("s", dir.account(), o);
  }
  // The CurrentLayoutIsLeftAlone test shows that this call creates a missing file, empty and not
  // legacy.
  bool IsLegacy() { return userdb::checkIfLegacyDB(dir.account(), {}).value(); }

  TempDir dir;
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  logx::Logger log{logx::Config{logx::Level::Debug, false, {sink}}};
};

TEST_F(MigrateTest, ConvertsATreeKeepingItsState) {
  WriteLegacy({
      {"/", Legacy(true, "/", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {"/docs"})},
      {"/docs", Legacy(true, "/docs", "0001-01-01T00:00:00Z", 0, "etag-d", CommitedNo, {"/docs/a.txt"})},
      {"/docs/a.txt",
       Legacy(false, "/docs/a.txt", "2025-05-06T07:08:09.123+02:00", 42, "etag-a", CommitedAwaitingRemoteDeletion, {})},
      {"/unreached", Legacy(false, "/unreached", "0001-01-01T00:00:00Z", 1, "", CommitedYes, {})},
  });
  // A stale ".db.new" file is placed beside the store, and the check below expects it gone after
  // migration. The migration therefore has to cope with this file being present.
  std::ofstream(dir.account() + ".db.new") << "left by an earlier attempt";
  ASSERT_TRUE(IsLegacy());

  auto db = Open();
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto root = (*db)->GetFileSystemItem("/").value();
  auto docs = (*db)->GetFileSystemItem("/docs").value();
  auto a = (*db)->GetFileSystemItem("/docs/a.txt").value();
  EXPECT_TRUE(root.ID.IsZero());
  EXPECT_EQ(root.Name, "/");
  EXPECT_EQ(root.Children.at("docs").ID, docs.ID);
  EXPECT_EQ(docs.Name, "docs");
  EXPECT_EQ(docs.Etag, "etag-d");
  EXPECT_EQ(docs.Commited, CommitedNo);
  EXPECT_EQ(docs.Children.at("a.txt").ID, a.ID);
  EXPECT_EQ(a.Name, "a.txt");
  EXPECT_FALSE(a.Dir);
  EXPECT_EQ(a.Size, 42u);
  EXPECT_EQ(a.Etag, "etag-a");
  EXPECT_EQ(a.Commited, CommitedAwaitingRemoteDeletion);
  // The legacy offset is normalised to UTC: 07:08:09.123 at +02:00 is 05:08:09.123Z.
  EXPECT_EQ(a.ModifiedAt, dbtools::ParseRFC3339("2025-05-06T05:08:09.123Z").value());
  EXPECT_NE(docs.ID, a.ID);
  (*db)->Close();

  auto recs = RawRecords(DBPath());
  // Four legacy records go in, but "/unreached" is in no children list. Only root, /docs and
  // /docs/a.txt come out.
  EXPECT_EQ(recs.size(), 3u) << "records no path reaches are not carried over";
  // Every key in the new layout is a 16-byte id, where the legacy keys were paths.
  for (auto& [k, v] : recs) EXPECT_EQ(k.size(), 16u);
  EXPECT_NE(::access((dir.account() + ".db.new").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(sink->HasMessage("Migrated the item store"));
}

TEST_F(MigrateTest, CurrentLayoutIsLeftAlone) {
  // With no file present, the legacy check creates the store file, which the next line confirms
  // exists.
  EXPECT_FALSE(IsLegacy()) << "a missing file is created empty and is not legacy";
  EXPECT_EQ(::access(DBPath().c_str(), F_OK), 0);
  {
    auto db = Open();
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->CreateFileSystemItem("/x", model::FileSystemItem{}));
    (*db)->Close();
  }
  auto before = RawRecords(DBPath());
  EXPECT_FALSE(IsLegacy());
  auto db = Open();
  ASSERT_TRUE(db.ok());
  (*db)->Close();
  // Opening a store that is already current must rewrite nothing: the raw records are
  // byte-for-byte what they were before.
  EXPECT_EQ(RawRecords(DBPath()), before);
  EXPECT_FALSE(sink->HasMessage("Migrating the item store"));
}

TEST_F(MigrateTest, MissingChildFailsOnceThenGoesPast) {
  WriteLegacy({
      {"/", Legacy(true, "/", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {"/gone", "/kept"})},
      {"/kept", Legacy(false, "/kept", "0001-01-01T00:00:00Z", 3, "k", CommitedYes, {})},
  });
  // "/gone" is listed by the root but has no record, so the first opening fails with this exact
  // text. The second opening is expected to succeed with the root listing only "/kept".
  auto first = Open();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "Error migrating db: FileSystemItem not found");
  EXPECT_TRUE(IsLegacy()) << "the legacy file stays in place";

  auto second = Open();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)->GetFileSystemItem("/kept")->Etag, "k");
  EXPECT_EQ((*second)->GetFileSystemItem("/")->Children.size(), 1u);
  (*second)->Close();
}

TEST_F(MigrateTest, MalformedChildKeysAreSkipped) {
  WriteLegacy({
      {"/", Legacy(true, "/", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {"/a"})},
      // Back up the tree, itself, two levels down, not a path, the dot
      // names (whose parent is "/a" too), and one good child.
      {"/a", Legacy(true, "/a", "0001-01-01T00:00:00Z", 0, "", CommitedYes,
                    {"/", "/a", "/a/b/c", "relative", "/a/", "/a/.", "/a/..", "/a/b"})},
      {"/a/b", Legacy(false, "/a/b", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {})},
      {"/a/.", Legacy(false, "/a/.", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {})},
      {"/a/..", Legacy(false, "/a/..", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {})},
      {"/a/b/c", Legacy(false, "/a/b/c", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {})},
  });
  auto db = Open();
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto a = (*db)->GetFileSystemItem("/a").value();
  ASSERT_EQ(a.Children.size(), 1u);
  EXPECT_EQ(a.Children.count("b"), 1u);
  (*db)->Close();
  int skipped = 0;
  // Of the eight references in "/a", seven are rejected: "/", "/a", "/a/b/c", "relative", "/a/",
  // "/a/." and "/a/..". Only "/a/b" is kept, which gives seven log lines.
  for (auto& l : sink->Lines()) skipped += l.find("Skipping a malformed legacy child reference") != std::string::npos;
  EXPECT_EQ(skipped, 7);
}

TEST_F(MigrateTest, DamagedLegacyRecordKeepsTheOldFile) {
  // JSON nested 100000 levels deep. Parsing it must end in an error, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string bad : std::vector<std::string>{"{broken",
                          // A commit state no int holds: a cast of it would be undefined.
                          R"({"dir":false,"path":"/bad","commited":1e20,"children":{}})",
                          R"({"dir":false,"path":"/bad","commited":1.5,"children":{}})",
                          R"({"dir":false,"path":"/bad","commited":4294967296,"children":{}})",
                          R"({"dir":false,"path":"/bad","children":{},"x":)" + deep + "}"}) {
    // WriteLegacy runs on the same file for every case, so each pass overwrites "/bad" with the
    // next damaged value.
    WriteLegacy({
        {"/", Legacy(true, "/", "0001-01-01T00:00:00Z", 0, "", CommitedYes, {"/bad"})},
        {"/bad", bad},
    });
    auto db = Open();
    ASSERT_FALSE(db.ok()) << bad.substr(0, 60);
    // rfind with position 0 tests for a prefix: every failure must be wrapped as a migration
    // error.
    EXPECT_EQ(db.error().Text().rfind("Error migrating db: ", 0), 0u) << db.error().Text();
    EXPECT_TRUE(IsLegacy());
  }
}

// Opening the old store on an empty account yields a root folder at "/" with a zero time. Any
// other path reports not found.
TEST(OldDB, CreatesTheRootAndDropsMissingChildren) {
  TempDir dir;
  auto old = olddb::NewUserDB("s", dir.account());
  ASSERT_TRUE(old.ok()) << old.error().Text();
  auto root = (*old)->GetFileSystemItem("/");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->Dir);
  EXPECT_EQ(root->Path, "/");
  EXPECT_TRUE(dbtools::IsZeroTime(root->ModifiedAt));
  EXPECT_TRUE(dbtools::IsNotFound((*old)->GetFileSystemItem("/nothing").error()));
  ASSERT_FALSE((*old)->Close());
}

}  // namespace

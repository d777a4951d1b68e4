// The page check of LMDB files: stores LMDB wrote pass whatever their shape,
// and each kind of broken structure is named.
#include "db/dbtools/lmdbcheck.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "db/dbtools/lmdbfile.h"

namespace {

namespace fs = std::filesystem;

// A mkdtemp folder, removed with everything in it when the object is destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantry-check-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// n random lower-case letters drawn from the given generator, so every store can be rebuilt
// exactly from its seed.
std::string Bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Writes a store with LMDB itself: fill gets a write transaction per call
// until it returns false.
void Write(const std::string& path, const std::function<bool(MDB_txn*, int round)>& fill) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 8);
  // A 256 MiB map leaves room for the largest case to grow.
  mdb_env_set_mapsize(env, 256u << 20);
  // MDB_NOSUBDIR makes path the data file itself. Locking and syncing are off because only this
  // process touches the file, and it is read only after close.
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0600), 0);
  for (int round = 0;; ++round) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    bool more = fill(txn, round);
    // The transaction is committed on the last round too, so fill's final writes are kept.
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    if (!more) break;
  }
  mdb_env_close(env);
}

MDB_dbi Open(MDB_txn* txn, const char* name, unsigned flags) {
  MDB_dbi dbi = 0;
  // MDB_CREATE is always added, so each named tree is created on first use.
  EXPECT_EQ(mdb_dbi_open(txn, name, flags | MDB_CREATE, &dbi), 0);
  return dbi;
}

void Put(MDB_txn* txn, MDB_dbi dbi, const std::string& k, const std::string& v) {
  MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
}

void Del(MDB_txn* txn, MDB_dbi dbi, const std::string& k) {
  MDB_val key{k.size(), const_cast<char*>(k.data())};
  int rc = mdb_del(txn, dbi, &key, nullptr);
  // Deleting a missing key is allowed, because the churn picks its keys at random.
  ASSERT_TRUE(rc == 0 || rc == MDB_NOTFOUND) << rc;
}

// Every shape LMDB gives its pages: trees of several levels, values in
// overflow runs, duplicates in sub-pages, in trees of their own and packed
// (LEAF2), trees emptied again, a long free-page list.
TEST(CheckLMDBFile, StoresLMDBWrotePass) {
  struct Case {
    const char* name;
    std::function<bool(MDB_txn*, int round)> fill;
  };
  // A fixed seed, so every run builds the same stores.
  std::mt19937 rng(1);
  // Each round is a separate commit, so pages are rewritten and freed between rounds. The churn
  // makes 3 puts in 4 over 3000 possible keys, with one value in 8 made large. The duplicate case
  // uses tiny key sets so values pile up under a few keys. The last case fills 2000 keys for five
  // rounds, the fifth with 5000-byte values, then deletes them all.
  const Case cases[] = {
      {"nothing written", [](MDB_txn*, int) { return false; }},
      {"churned: puts, rewrites and deletes of small and large values",
       [&](MDB_txn* txn, int round) {
         MDB_dbi dbi = Open(txn, "fs", 0);
         for (int i = 0; i < 200; ++i) {
           std::string key = "k" + std::to_string(rng() % 3000);
           if (rng() % 4 == 0) {
             Del(txn, dbi, key);
           } else {
             Put(txn, dbi, key,
                 Bytes(rng, rng() % 8 == 0 ? 3000 + rng() % 20000 : 10 + rng() % 600));
           }
         }
         return round < 60;
       }},
      {"duplicates: few, many, packed",
       [&](MDB_txn* txn, int round) {
         MDB_dbi few = Open(txn, "few", MDB_DUPSORT);
         MDB_dbi many = Open(txn, "many", MDB_DUPSORT);
         MDB_dbi packed = Open(txn, "packed", MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP);
         MDB_dbi ints = Open(txn, "ints", MDB_INTEGERKEY);
         for (int i = 0; i < 300; ++i) {
           Put(txn, few, "k" + std::to_string(rng() % 500), Bytes(rng, 20));
           Put(txn, many, "k" + std::to_string(rng() % 3), Bytes(rng, 40));
           uint64_t n = rng();
           // Raw 8-byte integers serve as fixed-size duplicates in the packed tree and as keys in
           // the integer-key tree.
           Put(txn, packed, "k" + std::to_string(rng() % 4),
               std::string(reinterpret_cast<char*>(&n), 8));
           Put(txn, ints, std::string(reinterpret_cast<char*>(&n), 8), Bytes(rng, 30));
         }
         return round < 20;
       }},
      {"filled then emptied",
       [&](MDB_txn* txn, int round) {
         MDB_dbi dbi = Open(txn, "fs", 0);
         for (int i = 0; i < 2000; ++i) {
           std::string key = "k" + std::to_string(i);
           if (round < 5) {
             Put(txn, dbi, key, Bytes(rng, round == 4 ? 5000 : 300));
           } else {
             Del(txn, dbi, key);
           }
         }
         return round < 6;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes into its own folder.
    TempDir dir;
    const std::string path = dir.File("s.db");
    Write(path, c.fill);
    errx::Error err = dbtools::CheckLMDBFile(path);
    EXPECT_FALSE(err) << err.Text();
  }
}

// A compact store of a few levels with large values, and the numbers of its
// pages by kind.
struct Store {
  std::string bytes;
  size_t page = 0;
  std::vector<uint64_t> branch, leaf, overflow;

  // Reads a 2-byte field at offset at within page pg, in host byte order, which is the order LMDB
  // writes.
  uint16_t U16(uint64_t pg, size_t at) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + pg * page + at, 2);
    return v;
  }
  template <class T>
  void Set(uint64_t pg, size_t at, T v) {
    std::memcpy(bytes.data() + pg * page + at, &v, sizeof v);
  }
  // The offset of node i of page pg.
  size_t Node(uint64_t pg, size_t i) const { return U16(pg, 16 + 2 * i); }
};

// Writes 31 rounds of 100 keys, with one value in ten at 9000 bytes so some land in overflow runs,
// then loads a compacted copy whole. The page size is taken from the 4 bytes at offset 40. Each
// page from 2 on is sorted by the flag bits 1, 2 and 4 into the branch, leaf and overflow lists.
Store MakeStore() {
  TempDir dir;
  std::mt19937 rng(2);
  Write(dir.File("w.db"), [&](MDB_txn* txn, int round) {
    MDB_dbi dbi = Open(txn, "fs", 0);
    for (int i = 0; i < 100; ++i) {
      Put(txn, dbi, "k" + std::to_string(round * 100 + i), Bytes(rng, i % 10 == 0 ? 9000 : 300));
    }
    return round < 30;
  });
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  EXPECT_EQ(
      mdb_env_open(env, dir.File("w.db").c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
  // A compact copy renumbers pages in order with no free pages, so the test can index the file by
  // page number.
  EXPECT_EQ(mdb_env_copy2(env, dir.File("c.db").c_str(), MDB_CP_COMPACT), 0);
  mdb_env_close(env);
  Store s;
  std::ifstream f(dir.File("c.db"), std::ios::binary);
  std::stringstream all;
  all << f.rdbuf();
  s.bytes = all.str();
  std::memcpy(&s.page, s.bytes.data() + 16 + 24, 4);
  // A page whose first 8 bytes are not its own number is not counted.
  for (uint64_t pg = 2; pg < s.bytes.size() / s.page; ++pg) {
    uint64_t own;
    std::memcpy(&own, s.bytes.data() + pg * s.page, 8);
    if (own != pg) continue;
    uint16_t flags = s.U16(pg, 10);
    if (flags & 1) s.branch.push_back(pg);
    if (flags & 2) s.leaf.push_back(pg);
    if (flags & 4) s.overflow.push_back(pg);
  }
  return s;
}

// Runs the page check over an in-memory image. The reader refuses any range outside the bytes, and
// the test is written so that at + n cannot overflow.
errx::Error Check(const std::string& bytes) {
  return dbtools::CheckLMDBPages(
      [&](uint64_t at, size_t n, char* out) {
        if (at > bytes.size() || n > bytes.size() - at) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
      },
      bytes.size());
}

TEST(CheckLMDBPages, NamesTheBrokenStructure) {
  const Store made = MakeStore();
  ASSERT_GE(made.branch.size(), 2u) << "a tree of three levels";
  ASSERT_FALSE(made.overflow.empty());
  ASSERT_FALSE(Check(made.bytes)) << Check(made.bytes).Text();
  const uint64_t last = made.bytes.size() / made.page - 1;
  // A branch whose children are leaves, and its first node.
  uint64_t low = 0;
  for (uint64_t pg : made.branch) {
    uint64_t child = made.U16(pg, made.Node(pg, 0));
    if (std::count(made.leaf.begin(), made.leaf.end(), child)) low = pg;
  }
  ASSERT_NE(low, 0u);
  const size_t lowNode = made.Node(low, 0);
  // A leaf holding a large value, and that node.
  uint64_t big = 0;
  size_t bigNode = 0;
  for (uint64_t pg : made.leaf) {
    // The node count is the lower free-space bound at offset 12, less the 16-byte header, divided
    // by 2 bytes per node pointer; for example, a bound of 24 gives (24 - 16) / 2 = 4 nodes. Node
    // flags at offset 4 equal to 1 mark a value kept in an overflow run.
    for (size_t i = 0; i < (made.U16(pg, 12) - 16u) / 2; ++i) {
      if (made.U16(pg, made.Node(pg, i) + 4) == 1) big = pg, bigNode = made.Node(pg, i);
    }
  }
  ASSERT_NE(big, 0u);
  struct Case {
    const char* name;
    std::function<void(Store&)> damage;
    const char* expect;
  };
  // Each case damages one field of a fresh copy. Fields sit at these offsets: page number at 0,
  // page flags at 10, free-space bounds at 12 and 14; in a node, the child number at 0 and 2 (2
  // also holds the high half of a value's size), flags at 4 and key size at 6. The overflow case
  // sets the run's 4-byte page count to the last page number, so the run ends past the file.
  const Case cases[] = {
      {"a page carrying another number", [&](Store& s) { s.Set<uint64_t>(low, 0, low + 1); },
       "another page's number"},
      {"a branch where a leaf belongs", [&](Store& s) { s.Set<uint16_t>(made.leaf[0], 10, 1); },
       "wrong kind"},
      {"free-space bounds crossed",
       [&](Store& s) { s.Set<uint16_t>(big, 12, made.U16(big, 14) + 2); }, "bounds"},
      {"a node past the page's end",
       [&](Store& s) { s.Set<uint16_t>(big, 16, static_cast<uint16_t>(made.page - 4)); },
       "outside the page"},
      {"a key longer than the page", [&](Store& s) { s.Set<uint16_t>(big, bigNode + 6, 60000); },
       "key outside the page"},
      {"a child past the last page", [&](Store& s) { s.Set<uint16_t>(low, lowNode + 2, 0x7fff); },
       "outside the file's pages"},
      {"a child that is its own parent (a cycle)",
       [&](Store& s) {
         s.Set<uint16_t>(low, lowNode, static_cast<uint16_t>(low));
         s.Set<uint16_t>(low, lowNode + 2, static_cast<uint16_t>(low >> 16));
       },
       "a second time"},
      {"a value longer than its overflow run",
       [&](Store& s) { s.Set<uint16_t>(big, bigNode + 2, 0x100); }, "longer than its overflow run"},
      {"an overflow run past the last page",
       [&](Store& s) { s.Set<uint32_t>(made.overflow[0], 12, static_cast<uint32_t>(last)); },
       "past the last page"},
      {"a tree deeper than its leaves",
       [&](Store& s) {
         // Both meta pages are changed, so the check cannot fall back to an intact one.
         for (size_t meta = 0; meta < 2; ++meta) s.Set<uint16_t>(meta, 16 + 24 + 48 + 6, 9);
       },
       "wrong kind"},
      {"unknown node flags", [&](Store& s) { s.Set<uint16_t>(big, bigNode + 4, 0x10); },
       "unknown node flags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s = made;
    c.damage(s);
    errx::Error err = Check(s.bytes);
    ASSERT_TRUE(err);
    // Every fault is classed as damage, whichever structure it hits.
    EXPECT_TRUE(err.Is(dbtools::ErrStoreDamaged()));
    EXPECT_NE(err.Text().find(c.expect), std::string::npos) << err.Text();
  }
}

}  // namespace

// A store file damaged on disk (cut short, noise over its meta pages, lost
// pages) is refused when it is opened or answers with an error: it does not
// bring the process down. Each case runs in a child process, so a fault that
// kills it (SIGBUS from reading past the end of the file) fails the case
// instead of the test runner.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "db/storetest.h"
#include "db/userdb/userdb.h"

namespace {

namespace fs = std::filesystem;

model::FileSystemItem Item(const std::string& name, bool dir) {
  model::FileSystemItem f;
  f.Dir = dir;
  f.Name = name;
  f.Etag = "e-" + name + std::string(200, 'e');  // a few records per page
  f.Size = dir ? 0 : 7;
  f.Commited = model::CommitedYes;
  return f;
}

// A store of a few hundred records over many pages, closed. With big, a few
// records too large for a page (they go to runs of overflow pages).
void MakeStore(const std::string& account, bool big = false) {
  auto db = userdb::NewUserDB("s", account);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  for (int d = 0; d < 10; ++d) {
    std::string dir = "/d" + std::to_string(d);
    ASSERT_FALSE((*db)->CreateFileSystemItem(dir, Item(dir.substr(1), true)));
    for (int f = 0; f < 30; ++f) {
      std::string name = "f" + std::to_string(f);
      ASSERT_FALSE((*db)->CreateFileSystemItem(dir + "/" + name, Item(name, false)));
    }
    if (big) {
      auto item = Item("big", false);
      item.Etag += std::string(9000 + 1000 * d, 'b');
      ASSERT_FALSE((*db)->CreateFileSystemItem(dir + "/big", item));
    }
  }
  (*db)->Close();
}

// Rewrites a closed store without its free pages, so every page past the
// meta pages belongs to a tree and noise on any of them hits live data.
void Compact(const std::string& from, const std::string& to) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, from.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
  ASSERT_EQ(mdb_env_copy2(env, to.c_str(), MDB_CP_COMPACT), 0);
  mdb_env_close(env);
}

// The numbers of a compact store's branch, leaf and overflow pages (the
// first of each run), told apart by their headers' flags.
struct PageKinds {
  std::vector<uint64_t> branch, leaf, overflow;
};
PageKinds KindsOf(const std::string& path, uint64_t page) {
  PageKinds kinds;
  std::ifstream f(path, std::ios::binary);
  const uint64_t pages = fs::file_size(path) / page;
  for (uint64_t pg = 2; pg < pages; ++pg) {
    char head[16];
    f.seekg(static_cast<std::streamoff>(pg * page));
    f.read(head, sizeof head);
    uint64_t own = 0;
    uint16_t flags = 0;
    std::memcpy(&own, head, 8);
    std::memcpy(&flags, head + 10, 2);
    if (own != pg) continue;  // inside an overflow run
    if (flags & 1) kinds.branch.push_back(pg);
    if (flags & 2) kinds.leaf.push_back(pg);
    if (flags & 4) kinds.overflow.push_back(pg);
  }
  return kinds;
}

// Writes a page number over both meta pages' field at offset (64-bit
// layout: a 16-byte page header, then magic, version, address, map size, the
// free and the main database records, the last page, the transaction id).
void SetMetaField(const std::string& path, uint64_t page, uint64_t offset, uint64_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (uint64_t meta = 0; meta < 2; ++meta) {
    f.seekp(static_cast<std::streamoff>(meta * page + offset));
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
  }
}
constexpr uint64_t kMainRoot = 16 + 24 + 48 + 40;
constexpr uint64_t kLastPage = 16 + 24 + 96;

// The bytes the newest meta page says are in use (the file may be longer).
uint64_t UsedSize(const std::string& path, uint64_t page) {
  std::ifstream f(path, std::ios::binary);
  uint64_t best = 0, used = 0;
  for (uint64_t meta = 0; meta < 2; ++meta) {
    uint64_t last = 0, txn = 0;
    f.seekg(static_cast<std::streamoff>(meta * page + kLastPage));
    f.read(reinterpret_cast<char*>(&last), sizeof last);
    f.read(reinterpret_cast<char*>(&txn), sizeof txn);
    if (meta == 0 || txn > best) best = txn, used = (last + 1) * page;
  }
  return used;
}

void Overwrite(const std::string& path, uint64_t offset, const std::string& junk) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

void Noise(const std::string& path, uint64_t offset, uint64_t length, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string junk(length, '\0');
  for (auto& c : junk) c = static_cast<char>(rng());
  Overwrite(path, offset, junk);
}

void Zeros(const std::string& path, uint64_t offset, uint64_t length) {
  Overwrite(path, offset, std::string(length, '\0'));
}

// Reads every record and writes one; prints what happened on stderr and
// exits 0 when nothing crashed.
[[noreturn]] void UseStore(const std::string& account) {
  auto db = userdb::NewUserDB("s", account);
  if (!db) {
    std::fprintf(stderr, "refused%s: %s\n", db.error().Is(dbtools::ErrStoreDamaged()) ? " as damaged" : "",
                 db.error().Text().c_str());
    std::_Exit(0);
  }
  errx::Error first;
  std::function<void(const std::string&)> walk = [&](const std::string& p) {
    auto r = (*db)->GetFileSystemItem(p);
    if (!r) {
      if (!first) first = r.error();
      return;
    }
    for (const auto& [name, ch] : r->Children) walk(p == "/" ? "/" + name : p + "/" + name);
  };
  walk("/");
  if (!first) first = (*db)->CreateFileSystemItem("/new", Item("new", false));
  if (first) {
    std::fprintf(stderr, "error%s: %s\n", first.Is(dbtools::ErrStoreDamaged()) ? " as damaged" : "",
                 first.Text().c_str());
  } else {
    std::fprintf(stderr, "read and written\n");
  }
  (*db)->Close();
  std::_Exit(0);
}

// The newest meta page must name only pages inside the file: a file cut
// short is refused before LMDB reads a page past its end.
TEST(DamagedStore, RefusedOrAnErrorNeverACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void(const std::string& path, uint64_t size, uint64_t page)> damage;
    const char* expect;  // what the child prints
  };
  auto cut = [](std::function<uint64_t(uint64_t size, uint64_t page)> to) {
    return [to](const std::string& path, uint64_t size, uint64_t page) {
      fs::resize_file(path, to(size, page));
    };
  };
  std::vector<Case> cases = {
      {"cut to 8 KiB", cut([](uint64_t, uint64_t) { return 8u << 10; }), "refused as damaged: .*cut short"},
      {"cut to 12 KiB", cut([](uint64_t, uint64_t) { return 12u << 10; }), "refused as damaged: .*cut short"},
      {"cut to half", cut([](uint64_t s, uint64_t p) { return s / 2 / p * p; }), "refused as damaged: .*cut short"},
      {"cut a page short", cut([](uint64_t s, uint64_t p) { return s - p; }), "refused as damaged: .*cut short"},
      {"cut inside a page", cut([](uint64_t s, uint64_t) { return s - 100; }), "refused as damaged: .*cut short"},
      {"cut inside the first page", cut([](uint64_t, uint64_t) { return 100u; }), "refused as damaged"},
      {"noise over the first meta page", [](auto& path, auto, auto page) { Noise(path, 0, page); },
       "refused as damaged"},
      {"noise over the second meta page", [](auto& path, auto, auto page) { Noise(path, page, page); },
       "refused as damaged"},
      {"main root past the end",
       [](auto& path, auto size, auto page) { SetMetaField(path, page, kMainRoot, size / page + 3); },
       "(refused|error) as damaged"},
      // A lost stretch of the disk reads as zeros. LMDB keeps no checksums:
      // a page it cannot tell from a real one may read as records missing.
      {"zeros over the newest data pages", [](auto& path, auto size, auto) { Zeros(path, size / 2, size / 2); },
       "refused|error|read and written"},
      {"zeros over one data page", [](auto& path, auto size, auto page) { Zeros(path, size / 2 / page * page, page); },
       "refused|error|read and written"},
  };
  TempDir made;
  MakeStore(made.account());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.account() + ".db";
    fs::copy_file(made.account() + ".db", path);
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t size = UsedSize(path, page);
    ASSERT_GE(size, 16 * page) << "the store spans many pages";
    c.damage(path, size, page);
    EXPECT_EXIT(UseStore(dir.account()), testing::ExitedWithCode(0), c.expect);
  }
}

// LMDB keeps no checksums and follows whatever its tree pages say: noise
// over a branch, leaf or overflow page is refused when the store is opened.
// A short burst may hit only keys or values, which the readers report as
// errors (or, over a value's unused bytes, not at all).
TEST(DamagedStore, NoiseInTreePagesRefusedOrAnErrorNeverACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir made;
  MakeStore(made.account(), true);
  const std::string compact = made.path() + "/compact.db";
  Compact(made.account() + ".db", compact);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const PageKinds kinds = KindsOf(compact, page);
  ASSERT_FALSE(kinds.branch.empty());
  ASSERT_GE(kinds.leaf.size(), 8u);
  ASSERT_GE(kinds.overflow.size(), 8u);
  struct Kind {
    const char* name;
    const std::vector<uint64_t>& pages;
  };
  const Kind all[] = {{"branch", kinds.branch}, {"leaf", kinds.leaf}, {"overflow", kinds.overflow}};
  for (const Kind& k : all) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      for (bool whole : {true, false}) {
        SCOPED_TRACE(std::string(k.name) + " page, seed " + std::to_string(seed) +
                     (whole ? ", whole page" : ", burst"));
        TempDir dir;
        fs::copy_file(compact, dir.account() + ".db");
        const uint64_t pg = k.pages[seed * 7 % k.pages.size()];
        // A burst lands anywhere in the page: over its header, its index
        // of nodes, free space or the nodes themselves.
        const uint64_t at = whole ? 0 : std::mt19937(seed)() % (page - 48);
        Noise(dir.account() + ".db", pg * page + at, whole ? page : 48, seed);
        EXPECT_EXIT(UseStore(dir.account()), testing::ExitedWithCode(0),
                    whole ? "refused as damaged" : "refused|error|read and written");
      }
    }
  }
}

// A store that is missing (or empty) while the account folder holds items
// is started again from nothing: the log says so. A new account's empty
// folder is no such case.
TEST(MissingStore, RebuiltWithAWarning) {
  struct Case {
    const char* name;
    bool folderHoldsItems;
    enum { None, Empty, Whole } store;
    bool warned;
  };
  const Case cases[] = {
      {"new account", false, Case::None, false},
      {"store gone", true, Case::None, true},
      {"store emptied", true, Case::Empty, true},
      {"store present", true, Case::Whole, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.account());
    if (c.store == Case::Whole) MakeStore(dir.account());
    if (c.store == Case::Empty) std::ofstream(dir.account() + ".db").flush();
    if (c.folderHoldsItems) std::ofstream(dir.account() + "/a.txt") << "a";
    auto sink = std::make_shared<logx::MemorySink>();
    userdb::Options o;
    o.log = logx::Logger(logx::Config{logx::Level::Debug, false, {sink}});
    auto db = userdb::NewUserDB("s", dir.account(), o);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    (*db)->Close();
    EXPECT_EQ(sink->HasMessage("Item store missing: starting a new one"), c.warned);
  }
}

}  // namespace

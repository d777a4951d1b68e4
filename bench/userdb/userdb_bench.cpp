// Item-store figures, each against a baseline measured in the same run:
//  - resolving a depth-8 path, cached and uncached, against raw LMDB reads
//    and decoding of the same 9 records;
//  - the first walk of an account (10 000 folders of 10 files created the
//    way discovery does: a folder, then its files), against raw LMDB puts of
//    the same final records, one transaction each, with the same durability
//    (commits to the page cache, a disk flush at most every second).
// Usage: userdb_bench [folders (default 10000)] [resolve|walk|sync].
#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/dbtools/lmdbfile.h"
#include "db/userdb/userdb.h"
#include "x/syncx/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vantry-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

model::FileSystemItem Dir(const std::string& name) {
  model::FileSystemItem d;
  d.Dir = true;
  d.Name = name;
  d.Etag = "0123456789abcdef0123456789abcdef";
  return d;
}

model::FileSystemItem File(const std::string& name, uint64_t size) {
  model::FileSystemItem f;
  f.Name = name;
  f.Size = size;
  f.ModifiedAt = std::chrono::system_clock::now();
  f.Etag = "0123456789abcdef0123456789abcdef";
  f.Commited = model::CommitedNo;
  return f;
}

void Check(const errx::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
    std::exit(1);
  }
}

// Flushes every second, as the store's sync window does. The mutex keeps a
// flush away from a transaction that may grow (and so move) the map.
class Flusher {
 public:
  Flusher(dbtools::LMDBFile& f, std::mutex& mu) : t_([this, &f, &mu] {
    while (!stop_) {
      for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(10ms);
      std::lock_guard<std::mutex> l(mu);
      (void)f.Sync();
    }
  }) {}
  ~Flusher() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void Resolution() {
  TempDir dir;
  syncx::FakeClock fake;
  userdb::Options o;
  o.clock = &fake;
  auto db = userdb::NewUserDB("bench", dir.path + "/acct", o).value();
  std::string path;
  for (int d = 0; d < 8; ++d) {
    path += "/level" + std::to_string(d);
    // Siblings make each folder's record the size of a real one.
    Check(db->CreateFileSystemItem(path, Dir("level")), "create");
    for (int s = 0; s < 20; ++s) {
      Check(db->CreateFileSystemItem(path + "-sibling" + std::to_string(s), File("s", 1)), "create");
    }
  }

  const int n = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) Check(db->GetFileSystemItem(path).error(), "get");
  double cached = n / Secs(Clock::now() - t0);

  // Uncached: let the sweeper empty the cache before every lookup.
  const int m = 20000;
  Clock::duration spent{};
  for (int i = 0; i < m; ++i) {
    fake.Advance(35s);
    auto t = Clock::now();
    Check(db->GetFileSystemItem(path).error(), "get");
    spent += Clock::now() - t;
  }
  double uncached = m / Secs(spent);
  db->Close();

  // Baseline: the same 9 records read by key and decoded, in one read
  // transaction, without the walk.
  auto f = dbtools::LMDBFile::Open(dir.path + "/acct.db").value();
  MDB_dbi dbi = f->Bucket("fs", false).value();
  std::vector<std::string> keys;
  Check(f->View([&](MDB_txn* txn) -> errx::Error {
          model::UUID id = model::rootUUID;
          std::string_view raw;
          for (int d = 0;; ++d) {
            keys.emplace_back(id.Bytes());
            (void)dbtools::TxnGet(txn, dbi, id.Bytes(), raw);
            if (d == 8) break;
            auto item = model::JSONToFileSystemItem(raw).value();
            id = item.Children.at("level" + std::to_string(d)).ID;
          }
          return {};
        }),
        "keys");
  auto t1 = Clock::now();
  for (int i = 0; i < m; ++i) {
    Check(f->View([&](MDB_txn* txn) -> errx::Error {
            std::string_view raw;
            for (auto& k : keys) {
              (void)dbtools::TxnGet(txn, dbi, k, raw);
              if (!model::JSONToFileSystemItem(raw).ok()) return errx::Error::New("decode");
            }
            return {};
          }),
          "raw");
  }
  double raw = m / Secs(Clock::now() - t1);
  (void)f->Close();

  std::printf("resolve depth-8 path, cached:   %10.0f /s  (%.1fx the uncached rate)\n", cached, cached / uncached);
  std::printf("resolve depth-8 path, uncached: %10.0f /s  (baseline raw LMDB get+decode of the 9 records: %.0f /s, ratio %.2f)\n",
              uncached, raw, uncached / raw);
}

void FirstWalk(int folders) {
  const int filesPer = 10;
  const int tops = 100;
  const int subsPer = folders / tops - 1;  // 100 top folders + 9 900 below them
  std::vector<std::string> folderPaths;
  for (int t = 0; t < tops; ++t) {
    std::string tp = "/top" + std::to_string(t);
    folderPaths.push_back(tp);
    for (int s = 0; s < subsPer; ++s) folderPaths.push_back(tp + "/sub" + std::to_string(s));
  }

  TempDir dir;
  auto db = userdb::NewUserDB("bench", dir.path + "/acct").value();  // default durability
  auto t0 = Clock::now();
  size_t created = 0;
  for (auto& fp : folderPaths) {
    Check(db->CreateFileSystemItem(fp, Dir("d")), "create folder");
    ++created;
    for (int f = 0; f < filesPer; ++f) {
      Check(db->CreateFileSystemItem(fp + "/file" + std::to_string(f) + ".txt", File("f", 1000 + f)), "create file");
      ++created;
    }
  }
  db->Close();  // includes the final flush
  auto storeTime = Clock::now() - t0;

  // The creation order of the identifiers, for the baseline (untimed).
  std::vector<std::string> order;
  {
    auto again = userdb::NewUserDB("bench", dir.path + "/acct").value();
    for (auto& fp : folderPaths) {
      order.emplace_back(again->GetFileSystemItem(fp)->ID.Bytes());
      for (int f = 0; f < filesPer; ++f) {
        order.emplace_back(again->GetFileSystemItem(fp + "/file" + std::to_string(f) + ".txt")->ID.Bytes());
      }
    }
    again->Close();
  }

  // Baseline: the final records, read back, put raw into a fresh file in
  // creation order, one transaction each, with the same flags and flush
  // cadence.
  std::vector<std::pair<std::string, std::string>> recs;
  {
    auto f = dbtools::LMDBFile::Open(dir.path + "/acct.db").value();
    MDB_dbi dbi = f->Bucket("fs", false).value();
    Check(f->View([&](MDB_txn* txn) -> errx::Error {
            MDB_cursor* c;
            mdb_cursor_open(txn, dbi, &c);
            MDB_val k, v;
            std::map<std::string, std::string> byKey;
            for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
              byKey.emplace(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                            std::string(static_cast<char*>(v.mv_data), v.mv_size));
            }
            mdb_cursor_close(c);
            // Same order as the store wrote them: random keys, not an append.
            recs.emplace_back(std::string(16, '\0'), byKey.at(std::string(16, '\0')));
            for (auto& key : order) recs.emplace_back(key, byKey.at(key));
            return {};
          }),
          "read back");
  }
  dbtools::LMDBOptions lo;
  lo.noSync = true;
  auto raw = dbtools::LMDBFile::Open(dir.path + "/raw.db", lo).value();
  MDB_dbi rdbi = raw->Bucket("fs", true).value();
  auto t1 = Clock::now();
  {
    std::mutex mu;
    Flusher fl(*raw, mu);
    for (auto& [k, v] : recs) {
      std::lock_guard<std::mutex> l(mu);
      Check(raw->Update([&](MDB_txn* txn) { return dbtools::TxnPut(txn, rdbi, k, v); }), "raw put");
    }
  }
  Check(raw->Close(), "raw close");
  auto rawTime = Clock::now() - t1;

  std::printf("first walk: %zu creates (%zu folders of %d files) in %.2f s = %.0f /s; target < 10 s for 100 000: %s\n",
              created, folderPaths.size(), filesPer, Secs(storeTime), created / Secs(storeTime),
              Secs(storeTime) < 10.0 ? "met" : "NOT met");
  std::printf("            baseline raw LMDB puts of the same %zu records: %.2f s; store/baseline ratio %.2f\n",
              recs.size(), Secs(rawTime), Secs(storeTime) / Secs(rawTime));
}

// What waiting for the disk at every operation would cost.
void SyncEachCommit() {
  TempDir dir;
  userdb::Options o;
  o.syncWindow = 0ms;
  auto db = userdb::NewUserDB("bench", dir.path + "/acct", o).value();
  Check(db->CreateFileSystemItem("/d", Dir("d")), "create");
  const int n = 300;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) Check(db->CreateFileSystemItem("/d/f" + std::to_string(i), File("f", 1)), "create");
  double per = Secs(Clock::now() - t0) / n;
  db->Close();
  std::printf("for comparison, a disk flush at every operation: %.2f ms per create (100 000 would take %.0f s)\n",
              per * 1e3, per * 100000);
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "resolve") Resolution();
  if (only.empty() || only == "walk") FirstWalk(folders);
  if (only.empty() || only == "sync") SyncEachCommit();
  return 0;
}

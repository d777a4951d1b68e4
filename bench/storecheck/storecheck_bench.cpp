// The page check run when a store is opened, against a baseline measured in
// the same run: one LMDB cursor pass over every record of the same store
// (what reading the store once costs LMDB itself).
// The store: records as the item store keeps them (16-byte random keys,
// values of 200 to 700 bytes, one in a hundred of 6 KiB in an overflow run),
// written in a hundred transactions so the free-page tree is not empty.
// Usage: storecheck_bench [records (default 100000)].
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "db/dbtools/lmdbcheck.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Must(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::exit(1);
  }
}

void Build(const std::string& path, int records) {
  MDB_env* env = nullptr;
  Must(mdb_env_create(&env), "mdb_env_create");
  mdb_env_set_maxdbs(env, 4);
  Must(mdb_env_set_mapsize(env, size_t{4} << 30), "mdb_env_set_mapsize");
  Must(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0600),
       "mdb_env_open");
  std::mt19937_64 rng(1);
  std::string value(6144, 'v');
  const int perTxn = std::max(1, records / 100);
  for (int done = 0; done < records;) {
    MDB_txn* txn = nullptr;
    Must(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_dbi dbi = 0;
    Must(mdb_dbi_open(txn, "fs", MDB_CREATE, &dbi), "mdb_dbi_open");
    for (int i = 0; i < perTxn && done < records; ++i, ++done) {
      uint64_t key[2] = {rng(), rng()};
      MDB_val k{sizeof key, key};
      MDB_val v{done % 100 == 0 ? value.size() : 200 + rng() % 500, value.data()};
      Must(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    }
    Must(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  mdb_env_close(env);
}

// Opens the store and reads every record's bytes.
size_t ReadAll(const std::string& path) {
  MDB_env* env = nullptr;
  Must(mdb_env_create(&env), "mdb_env_create");
  mdb_env_set_maxdbs(env, 4);
  Must(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600),
       "mdb_env_open");
  MDB_txn* txn = nullptr;
  Must(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  MDB_dbi dbi = 0;
  Must(mdb_dbi_open(txn, "fs", 0, &dbi), "mdb_dbi_open");
  MDB_cursor* c = nullptr;
  Must(mdb_cursor_open(txn, dbi, &c), "mdb_cursor_open");
  MDB_val k, v;
  size_t sum = 0;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
    const auto* p = static_cast<const unsigned char*>(v.mv_data);
    for (size_t i = 0; i < v.mv_size; i += 64) sum += p[i];
  }
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/vantry-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/store.db";
  Build(path, records);
  const auto bytes = std::filesystem::file_size(path);

  double check = 1e300, base = 1e300;
  size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    errx::Error err = dbtools::CheckLMDBFile(path);
    auto t1 = Clock::now();
    sink += ReadAll(path);
    auto t2 = Clock::now();
    if (err) {
      std::fprintf(stderr, "check: %s\n", err.Text().c_str());
      return 1;
    }
    check = std::min(check, Millis(t1 - t0));
    base = std::min(base, Millis(t2 - t1));
  }
  std::printf("store: %d records, %.1f MiB (%s)\n", records, bytes / 1048576.0,
              sink ? "read" : "empty");
  std::printf("page check at open:          %8.1f ms\n", check);
  std::printf("baseline, LMDB reads all:    %8.1f ms\n", base);
  std::printf("ratio check / baseline:      %8.2f\n", check / base);
  std::filesystem::remove_all(dir);
  return 0;
}

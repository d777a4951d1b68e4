// One LMDB store file as the stores use it: a single file (no sub-folder),
// mode 0600, guarded by an exclusive lock on "<path>.lock" that opening waits
// for, and a map that grows when it is full.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"
#include "x/sysx/sysx.h"

namespace dbtools {

struct LMDBOptions {
  syncx::Clock* clock = nullptr;  // RealClock() when null
  // How long to wait for another holder of the lock file.
  std::chrono::milliseconds lockWait{2000};
  size_t initialMapSize = 16u << 20;
  // Commits only reach the page cache; Sync() makes them durable. Without it
  // every commit waits for the disk.
  bool noSync = false;
};

// The text of the error of a lock held past the wait.
inline constexpr std::string_view kStoreLocked = "store is locked by another process";

// "<what>: <mdb_strerror(rc)>"; carries ErrStoreDamaged for the codes of a
// file whose pages contradict each other.
errx::Error LMDBError(std::string_view what, int rc);

// Carried (Is) by the error of a store file that is damaged: cut short, not
// an LMDB file, or with pages LMDB finds inconsistent. Trying again cannot
// help; the store has to be built again.
const errx::Error& ErrStoreDamaged();

class LMDBFile {
 public:
  ~LMDBFile();
  LMDBFile(const LMDBFile&) = delete;
  LMDBFile& operator=(const LMDBFile&) = delete;

  // Creates the file when missing. Waits up to lockWait for the lock.
  static errx::Result<std::unique_ptr<LMDBFile>> Open(const std::string& path,
                                                      const LMDBOptions& opts = {});

  const std::string& Path() const { return path_; }
  std::string LockPath() const { return path_ + ".lock"; }

  // The named database `name`; with create, made in its own write transaction.
  // Gives "not found" (IsErrorString with kBucketNotFound) otherwise.
  errx::Result<MDB_dbi> Bucket(const char* name, bool create);

  // A read transaction around fn. Write transactions must not run meanwhile
  // (the file is opened without LMDB's reader table; callers serialise).
  errx::Error View(const std::function<errx::Error(MDB_txn*)>& fn);
  // A write transaction around fn, committed when fn succeeds. When the map
  // is full the transaction is dropped, the map doubled and fn run again, so
  // fn must keep its effects inside the transaction until it returns.
  errx::Error Update(const std::function<errx::Error(MDB_txn*)>& fn);

  // Flushes committed transactions to the disk.
  errx::Error Sync();
  size_t MapSize() const { return mapSize_; }

  // Syncs and closes; later calls do nothing.
  errx::Error Close();

 private:
  LMDBFile() = default;
  std::string path_;
  MDB_env* env_ = nullptr;
  std::unique_ptr<sysx::FileLock> lock_;
  size_t mapSize_ = 0;
};

inline constexpr std::string_view kBucketNotFound = "bucket not found";

// Carried (Is) by the error of a put that found the map full; Update grows
// the map when fn returns such an error.
const errx::Error& ErrMapFull();

// Small wrappers that turn LMDB codes into errors. Get gives false when the
// key is absent; Del gives false when there was nothing to delete.
errx::Result<bool> TxnGet(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view& val);
errx::Error TxnPut(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view val);
errx::Result<bool> TxnDel(MDB_txn* txn, MDB_dbi dbi, std::string_view key);

}  // namespace dbtools

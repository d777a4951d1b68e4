#include "db/dbtools/lmdbfile.h"

#include <filesystem>
#include <system_error>

#include "db/dbtools/dbtools.h"
#include "db/dbtools/lmdbcheck.h"
#include "x/sysx/sysx.h"

namespace dbtools {

namespace {

// LMDB's own codes read from its table; OS codes through the system, as
// mdb_strerror hands out a dangling buffer for them on Windows.
std::string LMDBErrorText(int rc) {
  if (rc == 0 || (rc >= MDB_KEYEXIST && rc <= MDB_LAST_ERRCODE)) return mdb_strerror(rc);
  return sysx::SystemErrorText(rc);
}

}  // namespace

const errx::Error& ErrStoreDamaged() {
  static const errx::Error e = errx::Error::New("the item store is damaged");
  return e;
}

errx::Error LMDBError(std::string_view what, int rc) {
  std::string text = std::string(what) + ": " + LMDBErrorText(rc);
  if (rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_INVALID) {
    return errx::Error::WithCause(ErrStoreDamaged(), std::move(text));
  }
  return errx::Error::New(std::move(text));
}

const errx::Error& ErrMapFull() {
  static const errx::Error e = errx::Error::New(mdb_strerror(MDB_MAP_FULL));
  return e;
}

errx::Result<bool> TxnGet(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view& val) {
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return LMDBError("mdb_get", rc);
  val = std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
  return true;
}

errx::Error TxnPut(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view val) {
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{val.size(), const_cast<char*>(val.data())};
  int rc = mdb_put(txn, dbi, &k, &v, 0);
  if (rc == MDB_MAP_FULL) return errx::Error::Wrap(ErrMapFull(), "mdb_put");
  if (rc != 0) return LMDBError("mdb_put", rc);
  return {};
}

errx::Result<bool> TxnDel(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  int rc = mdb_del(txn, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc == MDB_MAP_FULL) return errx::Error::Wrap(ErrMapFull(), "mdb_del");
  if (rc != 0) return LMDBError("mdb_del", rc);
  return true;
}

namespace {

// Polls the lock on the given clock so tests can drive the wait.
errx::Result<std::unique_ptr<sysx::FileLock>> LockWithin(syncx::Clock& clock, std::chrono::milliseconds wait,
                                                         const std::string& path) {
  const auto deadline = clock.Now() + wait;
  for (;;) {
    auto lock = sysx::FileLock::TryLock(path);
    if (lock) return lock;
    if (!lock.error().Is(sysx::ErrLockBusy())) return lock.error();
    auto now = clock.Now();
    if (now >= deadline) {
      return errx::Error::New(std::string(kStoreLocked) + ": " + path);
    }
    auto step = std::min<syncx::Duration>(std::chrono::milliseconds(20), deadline - now);
    syncx::Timer t(clock, step);
    t.C().Wait();
  }
}

}  // namespace

errx::Result<std::unique_ptr<LMDBFile>> LMDBFile::Open(const std::string& path,
                                                       const LMDBOptions& opts) {
  std::unique_ptr<LMDBFile> f(new LMDBFile());
  f->path_ = path;
  syncx::Clock& clock = opts.clock ? *opts.clock : syncx::RealClock();

  auto lock = LockWithin(clock, opts.lockWait, f->LockPath());
  if (!lock) return lock.error();
  f->lock_ = std::move(*lock);

  int rc = mdb_env_create(&f->env_);
  if (rc != 0) {
    f->env_ = nullptr;
    return LMDBError("mdb_env_create", rc);
  }
  mdb_env_set_maxdbs(f->env_, 4);
  // An existing file may already be larger than the initial map.
  size_t mapSize = opts.initialMapSize;
  std::error_code ec;
  auto size = std::filesystem::file_size(sysx::Path(path), ec);
  // Empty or missing: LMDB starts a new store in it.
  const uint64_t existing = ec ? 0 : static_cast<uint64_t>(size);
  // LMDB trusts every page it walks: noise over one can send it outside its
  // map or into one of its assertions, which ends the process. The pages are
  // walked here first, on their own reads, before LMDB has the file.
  if (existing > 0) {
    if (errx::Error err = CheckLMDBFile(path)) {
      mdb_env_close(f->env_);
      f->env_ = nullptr;
      return err;
    }
  }
  if (existing > mapSize) mapSize = static_cast<size_t>(existing);
  const size_t page = sysx::PageSize();
  mapSize = (mapSize + page - 1) / page * page;
  if ((rc = mdb_env_set_mapsize(f->env_, mapSize)) != 0) {
    mdb_env_close(f->env_);
    f->env_ = nullptr;
    return LMDBError("mdb_env_set_mapsize", rc);
  }
  // The lock file above makes the process the only user, so LMDB's own
  // reader table (another file beside the store) is not needed.
  unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS | MDB_NORDAHEAD;
  if (opts.noSync) flags |= MDB_NOSYNC;
  if ((rc = mdb_env_open(f->env_, path.c_str(), flags, 0600)) != 0) {
    mdb_env_close(f->env_);  // a failed open leaves nothing to flush
    f->env_ = nullptr;
    return LMDBError("opening " + path, rc);
  }
  MDB_envinfo info;
  mdb_env_info(f->env_, &info);
  f->mapSize_ = info.me_mapsize;
  // LMDB maps the file and trusts its meta pages: a page they name past the
  // end of a file cut short kills the process (SIGBUS) at the first read.
  // The newest meta's last page must lie inside the file as it was before
  // opening (on Windows, opening grows the file to the map's size).
  MDB_stat st;
  mdb_env_stat(f->env_, &st);
  const uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  errx::Error err;
  if (existing > 0 && existing < need) {
    err = errx::Error::WithCause(ErrStoreDamaged(), "opening " + path + ": the file is cut short: it holds " +
                                                        std::to_string(existing) + " bytes, its pages need " +
                                                        std::to_string(need));
  }
  if (err) {
    mdb_env_close(f->env_);  // nothing was written: nothing to flush
    f->env_ = nullptr;
    return err;
  }
  return f;
}

LMDBFile::~LMDBFile() { (void)Close(); }

errx::Error LMDBFile::Close() {
  errx::Error err;
  if (env_) {
    int rc = mdb_env_sync(env_, 1);
    if (rc != 0) err = LMDBError("syncing " + path_, rc);
    mdb_env_close(env_);
    env_ = nullptr;
  }
  lock_.reset();
  return err;
}

errx::Result<MDB_dbi> LMDBFile::Bucket(const char* name, bool create) {
  if (!env_) return errx::Error::New("store is closed");
  MDB_dbi dbi = 0;
  // A handle opened in a transaction that is not committed is closed with it.
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return LMDBError("mdb_txn_begin", rc);
  rc = mdb_dbi_open(txn, name, 0, &dbi);
  errx::Error err;
  if (rc == 0) {
    rc = mdb_txn_commit(txn);
    if (rc == 0) return dbi;
    return LMDBError("opening bucket", rc);
  }
  mdb_txn_abort(txn);
  err = rc == MDB_NOTFOUND ? ErrorString(kBucketNotFound) : LMDBError("opening bucket", rc);
  if (!create || !IsErrorString(err, kBucketNotFound)) return err;
  err = Update([&](MDB_txn* txn) -> errx::Error {
    int rc = mdb_dbi_open(txn, name, MDB_CREATE, &dbi);
    if (rc == MDB_MAP_FULL) return errx::Error::Wrap(ErrMapFull(), "creating bucket");
    if (rc != 0) return LMDBError("creating bucket", rc);
    return {};
  });
  if (err) return err;
  return dbi;
}

errx::Error LMDBFile::View(const std::function<errx::Error(MDB_txn*)>& fn) {
  if (!env_) return errx::Error::New("store is closed");
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return LMDBError("mdb_txn_begin", rc);
  errx::Error err = fn(txn);
  mdb_txn_abort(txn);
  return err;
}

errx::Error LMDBFile::Update(const std::function<errx::Error(MDB_txn*)>& fn) {
  if (!env_) return errx::Error::New("store is closed");
  for (int attempt = 0;; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return LMDBError("mdb_txn_begin", rc);
    errx::Error err = fn(txn);
    if (err) {
      mdb_txn_abort(txn);
      if (!err.Is(ErrMapFull()) || attempt >= 16) {
        return err;
      }
    } else {
      rc = mdb_txn_commit(txn);  // frees txn either way
      if (rc == 0) return {};
      if (rc != MDB_MAP_FULL || attempt >= 16) return LMDBError("committing to " + path_, rc);
    }
    // No transaction is open now: the map may move.
    size_t bigger = mapSize_ * 2;
    rc = mdb_env_set_mapsize(env_, bigger);
    if (rc != 0) return LMDBError("growing the map of " + path_, rc);
    MDB_envinfo info;
    mdb_env_info(env_, &info);
    mapSize_ = info.me_mapsize;
  }
}

errx::Error LMDBFile::Sync() {
  if (!env_) return errx::Error::New("store is closed");
  int rc = mdb_env_sync(env_, 1);
  if (rc != 0) return LMDBError("syncing " + path_, rc);
  return {};
}

}  // namespace dbtools

/*
 * Implements the per-account item store. Each path is resolved by walking child maps down from the
 * root record. Records are read through a Tx, which puts the operation's own writes ahead of a
 * shared expiring cache, and the cache ahead of the LMDB bucket. Reads run in a read transaction
 * under a shared lock. Writes go through Write, which holds the exclusive lock, runs one write
 * transaction and publishes the changed records to the cache only after the commit. It then marks
 * the store dirty so a background thread flushes the file within the sync window. Child references
 * whose record is missing are collected during resolution and removed afterwards, each in its own
 * transaction.
 */
#include "db/userdb/userdb.h"

#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/dbtools/lmdbfile.h"
#include "db/userdb/migrate.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace userdb {

using model::UUID;
using model::UUIDHash;
using ItemPtr = std::shared_ptr<const FileSystemItem>;

// Works on the text only: "/a/b" gives "/a", while "/a", "/" and a string with no slash all give
// "/".
std::string ParentPath(const std::string& rPath) {
  auto slash = rPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return rPath.substr(0, slash);
}

// "/a/b" gives "b"; "/" gives an empty name; a string with no slash comes back whole.
std::string LastComponent(const std::string& rPath) {
  auto slash = rPath.rfind('/');
  if (slash == std::string::npos) return rPath;
  return rPath.substr(slash + 1);
}

namespace {

// "/" or "/" followed by non-empty names joined by "/".
bool ValidRPath(const std::string& p) {
  if (p == "/") return true;
  // Rejects empty, relative and trailing-slash paths, and with the next check empty components, so
  // "/a/" and "/a//b" fail while "/a/b" passes.
  if (p.empty() || p[0] != '/' || p.back() == '/') return false;
  return p.find("//") == std::string::npos;
}

errx::Error InvalidPath(const std::string& p) {
  return errx::Error::New("invalid item path \"" + p + "\"");
}

// Decoded records by identifier, in insertion order, each with its expiry.
// Shared with the sweeper's timer callback, which may outlive the store.
class Cache {
 public:
  explicit Cache(syncx::Clock& clock) : clock_(clock) {}

  // Does not look at expireAt: an expired entry is still served until Sweep removes it.
  ItemPtr Get(const UUID& id) const {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(id);
    return it == m_.end() ? nullptr : it->second.item;
  }

  // A refreshed entry keeps its place in the insertion order.
  void Put(const ItemPtr& item) {
    std::unique_lock<std::shared_mutex> l(mu_);
    // Every Put, new or refreshed, gets cacheTTL (30 s) from the clock's current time.
    auto expireAt = clock_.Now() + cacheTTL;
    auto it = m_.find(item->ID);
    if (it != m_.end()) {
      it->second.item = item;
      it->second.expireAt = expireAt;
      return;
    }
    order_.push_back(item->ID);
    // Each entry keeps its list iterator so Remove can unlink it from order_ in constant time;
    // std::list iterators stay valid while other elements come and go.
    m_.emplace(item->ID, Entry{std::prev(order_.end()), expireAt, item});
  }

  void Remove(const UUID& id) {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    // order_ and m_ must stay in step: Sweep dereferences the result of m_.find(order_.front())
    // without checking for end.
    order_.erase(it->second.pos);
    m_.erase(it);
  }

  // Drops expired entries from the front until one has not expired.
  void Sweep() {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto now = clock_.Now();
    while (!order_.empty()) {
      auto it = m_.find(order_.front());
      // Entries put at t=0 and t=10 expire at 30 and 40; a sweep at t=35 drops the first and stops
      // at the second. Anything behind an unexpired front entry waits for a later pass.
      if (it->second.expireAt > now) break;
      m_.erase(it);
      order_.pop_front();
    }
  }

  size_t Size() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return m_.size();
  }

  // Runs Sweep every cacheSweepInterval until Stop.
  static void Start(const std::shared_ptr<Cache>& c) {
    // Needs self_ to be set first, as userDB does right after make_shared; otherwise Arm hands the
    // timer an empty weak pointer and no sweep ever runs.
    std::lock_guard<std::mutex> l(c->timerMu_);
    c->Arm();
  }
  void Stop() {
    std::lock_guard<std::mutex> l(timerMu_);
    // Setting stopped_ under timerMu_ means a callback that is re-arming at this moment sees it
    // and schedules nothing more.
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  struct Entry {
    std::list<UUID>::iterator pos;
    syncx::TimePoint expireAt;
    ItemPtr item;
  };

  void Arm() {  // timerMu_ held
    if (stopped_) return;
    // The callback holds only a weak pointer, so a pending timer does not keep the cache alive;
    // once the cache is gone the lock fails and the chain ends.
    std::weak_ptr<Cache> weak = self_.lock() ? self_ : std::weak_ptr<Cache>();
    timer_ = clock_.AfterFunc(cacheSweepInterval, [weak] {
      auto c = weak.lock();
      if (!c) return;
      // Sweep runs outside timerMu_, and each callback schedules the next one, so at most one
      // sweep is pending at a time.
      c->Sweep();
      std::lock_guard<std::mutex> l(c->timerMu_);
      c->Arm();
    });
  }

 public:
  // Weak pointer to this cache, filled in by the owner after construction.
  std::weak_ptr<Cache> self_;

 private:
  syncx::Clock& clock_;
  // mu_ guards order_ and m_; timerMu_ separately guards stopped_ and timer_.
  mutable std::shared_mutex mu_;
  std::list<UUID> order_;
  std::unordered_map<UUID, Entry, UUIDHash> m_;
  std::mutex timerMu_;
  bool stopped_ = false;
  std::shared_ptr<syncx::TimerHandle> timer_;
};

using IDSet = std::unordered_set<UUID, UUIDHash>;

// A dangling reference met while resolving: fixed after the operation, in a
// write transaction of its own.
struct Repair {
  // The path walked so far ("/" at the root) and the child name whose record was missing.
  std::string parentPath;
  std::string name;
};

// The view of the store inside one transaction: records this operation wrote
// (or deleted) first, then the cache, then the file.
class Tx {
 public:
  // Valid only inside the transaction txn belongs to. pending_ maps each id this operation wrote
  // to its new record, or to nullptr once it is deleted.
  Tx(MDB_txn* txn, MDB_dbi dbi, Cache& cache) : txn_(txn), dbi_(dbi), cache_(cache) {}

  errx::Result<ItemPtr> Get(const UUID& id) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      // A record deleted in this operation reads as not found, even though the cache or the file
      // may still hold it.
      if (!it->second) return dbtools::ErrNotFound();
      return it->second;
    }
    if (auto c = cache_.Get(id)) return c;
    std::string_view raw;
    auto found = dbtools::TxnGet(txn_, dbi_, id.Bytes(), raw);
    if (!found) return found.error();
    if (!*found) return dbtools::ErrNotFound();
    auto item = model::JSONToFileSystemItem(raw);
    if (!item) {
      return errx::Error::Wrap(item.error(), "FileSystemItem " + id.String() + " is damaged");
    }
    // The cache and every later write go by the record's own id: one that
    // names another key (a missing id reads as the root's) would stand in
    // for that record.
    if (item->ID != id) {
      return errx::Error::New("FileSystemItem " + id.String() + " is damaged: it holds the id " +
                              item->ID.String());
    }
    // The record is shared and const from here on; callers that change it work on a copy.
    auto p = std::make_shared<const FileSystemItem>(std::move(*item));
    // What the file holds is safe to cache even if this transaction aborts:
    // records it changed are served from pending_ above.
    cache_.Put(p);
    return p;
  }

  errx::Error Put(FileSystemItem item) {
    // Checked before anything is written, so a rejected record leaves the transaction untouched.
    if (!item.IsValidUTF8Text()) {
      return errx::Error::New("FileSystemItem \"" + item.ID.String() + "\" has a name or tag that is not valid UTF-8");
    }
    std::string json = item.ToJSON();
    if (auto err = dbtools::TxnPut(txn_, dbi_, item.ID.Bytes(), json)) return err;
    auto id = item.ID;
    // Later Gets in the same operation see this version; the cache only gets it through Publish.
    pending_[id] = std::make_shared<const FileSystemItem>(std::move(item));
    return {};
  }

  errx::Error Del(const UUID& id) {
    auto r = dbtools::TxnDel(txn_, dbi_, id.Bytes());
    if (!r) return r.error();
    // A null entry is a tombstone that hides the cache and file copies from Get.
    pending_[id] = nullptr;
    return {};
  }

  // After a successful commit: the cache follows the file.
  void Publish() {
    // Must run only after a successful commit; Write and RunRepairs call it that way.
    for (auto& [id, item] : pending_) {
      if (item) {
        cache_.Put(item);
      } else {
        cache_.Remove(id);
      }
    }
  }

  // Resolves rPath by walking from the root. With `chain`, also gives the
  // identifiers met on the way (the root first, the record reached last).
  errx::Result<ItemPtr> Resolve(const std::string& rPath, IDSet* chain = nullptr) {
    if (chain) chain->clear();
    // The root is read first, so a missing or damaged root fails every resolution, even of an
    // ill-formed path.
    auto cur = Get(model::rootUUID);
    if (!cur) return cur.error();
    if (rPath.empty() || rPath[0] != '/') return dbtools::ErrNotFound();
    if (chain) chain->insert(model::rootUUID);
    if (rPath == "/") return cur;
    ItemPtr item = *cur;
    std::string walked;
    size_t start = 1;
    for (;;) {
      size_t end = rPath.find('/', start);
      // For "/a/b": start=1, end=2 gives "a"; then start=3, end=npos gives "b".
      std::string name = rPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto ch = item->Children.find(name);
      if (ch == item->Children.end()) return dbtools::ErrNotFound();
      auto next = Get(ch->second.ID);
      if (!next) {
        if (dbtools::IsNotFound(next.error())) {
          // Only a missing record queues a repair; a damaged one does not. For "/a/b" with b's
          // record missing this queues {"/a","b"} and still returns not found.
          repairs.push_back(Repair{walked.empty() ? "/" : walked, name});
        }
        return next.error();
      }
      walked += "/" + name;
      item = *next;
      if (chain) chain->insert(item->ID);
      if (end == std::string::npos) return item;
      start = end + 1;
    }
  }

  // Left public so the caller can move the repairs out once the transaction has ended.
  std::vector<Repair> repairs;

 private:
  MDB_txn* txn_;
  MDB_dbi dbi_;
  Cache& cache_;
  std::unordered_map<UUID, ItemPtr, UUIDHash> pending_;
};

class userDB final : public DB {
 public:
  userDB(std::string sub, std::unique_ptr<dbtools::LMDBFile> file, MDB_dbi dbi, const Options& opts)
      : sub_(std::move(sub)),
        file_(std::move(file)),
        dbi_(dbi),
        clock_(opts.clock ? *opts.clock : syncx::RealClock()),
        window_(opts.syncWindow),
        log_(opts.log) {
    cache_ = std::make_shared<Cache>(clock_);
    // Must follow make_shared directly: Cache::Start relies on self_ to give the sweeper its weak
    // pointer.
    cache_->self_ = cache_;
  }

  // Close tolerates a second call: the thread is no longer joinable, the cache stop repeats, and
  // closed_ returns early.
  ~userDB() override { Close(); }

  // Root creation and background tasks; the caller closes on error.
  errx::Error Init() {
    auto root = GetFileSystemItem("/");
    // Only a missing root is created, under model::rootUUID by CreateFileSystemItem; any other
    // read error aborts opening.
    if (!root && dbtools::IsNotFound(root.error())) {
      FileSystemItem r;
      r.Dir = true;
      r.Commited = model::CommitedYes;
      if (auto err = CreateFileSystemItem("/", r)) return err;
    } else if (!root) {
      return root.error();
    }
    Cache::Start(cache_);
    // With a zero window no flusher thread starts, because every commit already reaches the disk.
    if (window_.count() > 0) syncer_ = std::thread([this] { SyncLoop(); });
    return {};
  }

  errx::Result<FileSystemItem> GetFileSystemItem(const std::string& rPath) override {
    std::optional<errx::Result<ItemPtr>> r;
    std::vector<Repair> repairs;
    {
      std::shared_lock<std::shared_mutex> l(lck_);
      if (closed_) return Closed();
      // Runs in a read transaction under the shared lock, so lookups proceed concurrently with
      // each other.
      errx::Error err = file_->View([&](MDB_txn* txn) -> errx::Error {
        Tx tx(txn, dbi_, *cache_);
        r.emplace(tx.Resolve(rPath));
        repairs = std::move(tx.repairs);
        return {};
      });
      if (err) return err;
    }
    // Repairs write, so they need the exclusive lock; the shared lock is released first, and
    // closed_ is checked again because Close may have run in between.
    if (!repairs.empty()) {
      std::unique_lock<std::shared_mutex> l(lck_);
      if (!closed_) RunRepairs(repairs);
    }
    // Repairs only help later calls: this call still reports the not-found it met.
    if (!r->ok()) return r->error();
    // r is optional, then Result, then shared_ptr; the record is copied so the caller never holds
    // the shared cached object.
    return FileSystemItem(***r);
  }

  errx::Error CreateFileSystemItem(const std::string& rPath, const FileSystemItem& item) override {
    if (!ValidRPath(rPath)) return InvalidPath(rPath);
    return Write([&](Tx& tx) -> errx::Error {
      UUID id = model::rootUUID;
      if (rPath == "/") {
        auto existing = tx.Resolve(rPath);
        // The root's id is fixed, so finding it means it was already created.
        if (existing) return dbtools::ErrorString(dbtools::kItemAlreadyCreated);
        if (!dbtools::IsNotFound(existing.error())) return existing.error();
      } else {
        // One walk to the parent serves both the existence check and the
        // parent update; a dangling entry of the same name is overwritten.
        auto parent = tx.Resolve(ParentPath(rPath));
        if (!parent) return parent.error();
        std::string name = LastComponent(rPath);
        if (auto ch = (*parent)->Children.find(name); ch != (*parent)->Children.end()) {
          auto existing = tx.Get(ch->second.ID);
          // A child entry whose record is missing falls through and is overwritten with the new
          // id.
          if (existing) return dbtools::ErrorString(dbtools::kItemAlreadyCreated);
          if (!dbtools::IsNotFound(existing.error())) return existing.error();
        }
        auto rnd = UUID::NewRandom();
        if (!rnd) return rnd.error();
        id = *rnd;
        // Records from Tx are const, so the parent is changed on a copy. Parent and child are
        // written in one transaction: both commit or neither.
        FileSystemItem p = **parent;
        p.Children[name] = FileSystemItemChild{id};
        if (auto err = tx.Put(std::move(p))) return err;
      }
      return tx.Put(NewRecord(item, id));
    });
  }

  errx::Error ReplaceFileSystemItem(const std::string& rPath, const FileSystemItem& item) override {
    // The root is refused because it must keep its fixed id.
    if (!ValidRPath(rPath) || rPath == "/") return InvalidPath(rPath);
    return Write([&](Tx& tx) -> errx::Error {
      // The records above are never part of the subtree that goes.
      IDSet seen;
      // seen starts with the ancestors, so DeleteTree leaves them alone even if a damaged
      // reference below points back up.
      auto parent = tx.Resolve(ParentPath(rPath), &seen);
      if (!parent) return parent.error();
      std::string name = LastComponent(rPath);
      if (auto ch = (*parent)->Children.find(name); ch != (*parent)->Children.end()) {
        // A missing record is tolerated, so a dangling entry is simply replaced.
        if (auto err = DeleteTree(tx, ch->second.ID, seen); err && !dbtools::IsNotFound(err)) return err;
      }
      // A fresh id is always drawn; the old record's id is never reused.
      auto rnd = UUID::NewRandom();
      if (!rnd) return rnd.error();
      FileSystemItem p = **parent;
      p.Children[name] = FileSystemItemChild{*rnd};
      if (auto err = tx.Put(std::move(p))) return err;
      return tx.Put(NewRecord(item, *rnd));
    });
  }

  errx::Result<FileSystemItem> UpdateFileSystemItem(const std::string& rPath,
                                                    const FileSystemItemUpdate& update) override {
    FileSystemItem result;
    errx::Error err = Write([&](Tx& tx) -> errx::Error {
      // The records above count as visited: a damaged reference back up the
      // tree is then a cycle, not a licence to mark them.
      IDSet seen;
      auto cur = tx.Resolve(rPath, &seen);
      if (!cur) return cur.error();
      result = **cur;
      // Only the target's own id leaves seen, so ApplyUpdate's cycle check does not trip on it,
      // while the ancestors stay marked.
      seen.erase(result.ID);
      // result is updated in place; when nothing changes it is returned as read and nothing is
      // written.
      return ApplyUpdate(tx, result, update, seen);
    });
    if (err) return err;
    return result;
  }

  errx::Error DeleteFileSystemItem(const std::string& rPath) override {
    return Write([&](Tx& tx) -> errx::Error {
      if (rPath == "/") return dbtools::ErrNotFound();
      // The records above are never part of the subtree, whatever a damaged
      // reference below says.
      IDSet seen;
      auto parent = tx.Resolve(ParentPath(rPath), &seen);
      if (!parent) return parent.error();
      std::string name = LastComponent(rPath);
      auto ch = (*parent)->Children.find(name);
      if (ch == (*parent)->Children.end()) return dbtools::ErrNotFound();
      // The parent entry is removed even when records below are missing, which also clears a
      // dangling entry.
      if (auto err = DeleteTree(tx, ch->second.ID, seen); err && !dbtools::IsNotFound(err)) return err;
      FileSystemItem p = **parent;
      p.Children.erase(name);
      return tx.Put(std::move(p));
    });
  }

  errx::Error MoveItem(const std::string& src, const std::string& dst, MoveItemFlags flags) override {
    // This flag only marks the source; dst is not used, and only the update's error is returned.
    if (flags == model::MoveItemCommitedNo) {
      FileSystemItemUpdate u;
      u.Commited = model::CommitedAwaitingRemoteDeletion;
      auto r = UpdateFileSystemItem(src, u);
      return r.error();
    }
    if (!ValidRPath(dst) || dst == "/") return InvalidPath(dst);
    if (src == "/") return errx::Error::New("the root cannot be moved");
    // The trailing slash keeps siblings apart: moving "/a" to "/a/b" is refused, while moving "/a"
    // to "/ab" is allowed.
    if (dst.rfind(src + "/", 0) == 0) {
      return errx::Error::New("cannot move \"" + src + "\" into itself (\"" + dst + "\")");
    }
    if (src.rfind(dst + "/", 0) == 0) {
      return errx::Error::New("cannot move \"" + src + "\" onto its own ancestor \"" + dst + "\"");
    }
    return Write([&](Tx& tx) -> errx::Error {
      auto s = tx.Resolve(src);
      if (!s) return s.error();
      // Checked after the resolve, so a missing source still fails.
      if (src == dst) return {};  // nothing to do
      FileSystemItem moved = **s;
      std::string dstName = LastComponent(dst);
      std::string srcName = LastComponent(src);
      moved.Name = dstName;

      // Records that stay reachable after the move: the moved one and
      // everything above either parent.
      IDSet keep;
      // keep gathers the source's ancestors; the destination's are added below when the parents
      // differ.
      auto sp = tx.Resolve(ParentPath(src), &keep);
      if (!sp) return sp.error();
      FileSystemItem srcParent = **sp;
      keep.insert(moved.ID);

      // An entry already at the destination is replaced: its records go too,
      // so nothing is left that no path reaches.
      auto replace = [&](FileSystemItem& parent) -> errx::Error {
        auto old = parent.Children.find(dstName);
        // Nothing to delete when the name is free or already points at the moved record.
        if (old == parent.Children.end() || old->second.ID == moved.ID) return {};
        // A copy of keep, so the moved record and every ancestor survive the deletion.
        IDSet seen = keep;
        auto err = DeleteTree(tx, old->second.ID, seen);
        if (err && !dbtools::IsNotFound(err)) return err;
        return {};
      };

      // With the same parent both edits go to one copy; since src differs from dst the two names
      // differ.
      if (ParentPath(dst) == ParentPath(src)) {
        if (auto err = replace(srcParent)) return err;
        srcParent.Children[dstName] = FileSystemItemChild{moved.ID};
      } else {
        IDSet above;
        auto dp = tx.Resolve(ParentPath(dst), &above);
        if (!dp) return dp.error();
        keep.insert(above.begin(), above.end());
        FileSystemItem dstParent = **dp;
        if (auto err = replace(dstParent)) return err;
        dstParent.Children[dstName] = FileSystemItemChild{moved.ID};
        if (auto err = tx.Put(std::move(dstParent))) return err;
      }
      srcParent.Children.erase(srcName);
      if (auto err = tx.Put(std::move(srcParent))) return err;
      // The moved record keeps its id and subtree; only its Name changes.
      return tx.Put(std::move(moved));
    });
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> l(syncMu_);
      // Set under syncMu_ so the flusher's wait predicates see it.
      stopSync_ = true;
    }
    syncCv_.notify_all();
    // The join happens before lck_ is taken: the flusher takes lck_ shared, and joining it while
    // holding lck_ exclusively would deadlock.
    if (syncer_.joinable()) syncer_.join();
    cache_->Stop();
    std::unique_lock<std::shared_mutex> l(lck_);
    if (closed_) return;
    closed_ = true;
    // A close error is only logged; Close has no way to return it.
    if (auto err = file_->Close()) {
      log_.Error("Error closing the item store", {logx::Str("user", sub_), logx::Err(err)});
    }
  }

  size_t CacheSize() const { return cache_->Size(); }

 private:
  static errx::Error Closed() { return dbtools::ErrorString(kStoreClosed); }

  // A new record as stored: a directory's time and size zeroed, a file's
  // time truncated.
  static FileSystemItem NewRecord(const FileSystemItem& item, const UUID& id) {
    FileSystemItem n = item.Clone();
    // The caller's ID is ignored; the record is stored under the id chosen here.
    n.ID = id;
    if (n.Dir) {
      n.ModifiedAt = dbtools::kZeroTime;
      n.Size = 0;
    } else {
      // The time is passed back through SetModifiedAt so it is stored in that setter's form.
      n.SetModifiedAt(n.ModifiedAt);
    }
    return n;
  }

  // One operation = one write transaction, under the exclusive lock. The
  // cache only learns of the changes once they are committed.
  errx::Error Write(const std::function<errx::Error(Tx&)>& body) {
    std::unique_lock<std::shared_mutex> l(lck_);
    if (closed_) return Closed();
    // Declared outside the callback so pending_ and repairs outlive the transaction, and created
    // inside because txn exists only there.
    std::optional<Tx> tx;
    errx::Error err = file_->Update([&](MDB_txn* txn) -> errx::Error {
      tx.emplace(txn, dbi_, *cache_);
      return body(*tx);
    });
    std::vector<Repair> repairs;
    if (tx) {
      // A failed body or a failed commit leaves the cache untouched.
      if (!err) tx->Publish();
      // Repairs are kept even when the operation failed, for example a create below a parent whose
      // entry dangles.
      repairs = std::move(tx->repairs);
    }
    if (!err) Dirty();
    RunRepairs(repairs);
    return err;
  }

  // lck_ held exclusively.
  void RunRepairs(const std::vector<Repair>& repairs) {
    for (auto& r : repairs) {
      std::optional<Tx> tx;
      errx::Error err = file_->Update([&](MDB_txn* txn) -> errx::Error {
        tx.emplace(txn, dbi_, *cache_);
        auto parent = tx->Resolve(r.parentPath);
        if (!parent) return parent.error();
        auto ch = (*parent)->Children.find(r.name);
        // The entry is already gone, so there is nothing to do.
        if (ch == (*parent)->Children.end()) return {};
        auto child = tx->Get(ch->second.ID);
        // Only a child whose record is still missing is unlinked; any other read error aborts this
        // repair.
        if (child || !dbtools::IsNotFound(child.error())) return child.error();
        FileSystemItem p = **parent;
        p.Children.erase(r.name);
        return tx->Put(std::move(p));
      });
      if (err) {
        log_.Warn("Error removing a dangling item reference",
                  {logx::Str("user", sub_), logx::Str("relative_path", r.parentPath), logx::Err(err)});
        // A failed repair is logged, and the remaining ones are still tried.
        continue;
      }
      tx->Publish();
      Dirty();
      log_.Warn("Removed a dangling item reference",
                {logx::Str("user", sub_), logx::Str("relative_path", r.parentPath),
                 logx::Str("name", r.name)});
    }
  }

  // u is taken by value so it can be normalised here without touching the caller's copy.
  errx::Error ApplyUpdate(Tx& tx, FileSystemItem& item, FileSystemItemUpdate u,
                          std::unordered_set<UUID, UUIDHash>& seen) {
    // Each record may be visited once per update; a second visit aborts the whole transaction as a
    // cycle.
    if (!seen.insert(item.ID).second) {
      return errx::Error::New("the item store has a cycle at " + item.ID.String());
    }
    bool dir = u.Dir.value_or(item.Dir);
    if (dir) {
      // Whether the record ends up a directory depends on u.Dir, falling back to the current flag;
      // a directory always gets zero time and size.
      if (u.ModifiedAt) u.ModifiedAt = dbtools::kZeroTime;
      if (u.Size) u.Size = 0;
    }
    if (u.Dir && *u.Dir == item.Dir) u.Dir.reset();
    if (u.ModifiedAt && item.IsSameModifiedAt(*u.ModifiedAt)) u.ModifiedAt.reset();
    if (u.Size && *u.Size == item.Size) u.Size.reset();
    if (u.Etag && *u.Etag == item.Etag) u.Etag.reset();
    if (u.Commited && *u.Commited == item.Commited) u.Commited.reset();
    // Fields equal to the current values are dropped first. Example: Size=5 on a file of size 5
    // leaves nothing, so nothing is written.
    if (!u.Dir && !u.ModifiedAt && !u.Size && !u.Etag && !u.Commited) return {};

    bool markChildren = false;
    // Commited is applied first, so a time or size change in the same update overrides it with
    // CommitedNo.
    if (u.Commited) {
      item.Commited = *u.Commited;
      markChildren = *u.Commited == model::CommitedAwaitingRemoteDeletion;
    }
    if (u.ModifiedAt) {
      item.Commited = model::CommitedNo;
      item.SetModifiedAt(*u.ModifiedAt);
    }
    if (u.Size) {
      item.Commited = model::CommitedNo;
      item.Size = *u.Size;
    }
    if (u.Dir) {
      // Folder to file leaves the record CommitedNo and marks the subtree; file to folder zeroes
      // time and size.
      if (item.Dir && !*u.Dir) {
        item.Commited = model::CommitedNo;
        markChildren = true;
      } else if (!item.Dir && *u.Dir) {
        item.ModifiedAt = dbtools::kZeroTime;
        item.Size = 0;
      }
      item.Dir = *u.Dir;
    }
    if (u.Etag) item.Etag = *u.Etag;

    if (markChildren) {
      FileSystemItemUpdate mark;
      mark.Commited = model::CommitedAwaitingRemoteDeletion;
      // A child already awaiting remote deletion has nothing to change, so its own subtree is not
      // walked again.
      for (auto it = item.Children.begin(); it != item.Children.end();) {
        auto child = tx.Get(it->second.ID);
        if (!child) {
          if (!dbtools::IsNotFound(child.error())) return child.error();
          // References whose record is missing are dropped from this item, which is written below.
          it = item.Children.erase(it);
          continue;
        }
        FileSystemItem c = **child;
        // The recursion writes each child; this item is written last.
        if (auto err = ApplyUpdate(tx, c, mark, seen)) return err;
        ++it;
      }
    }
    return tx.Put(item);
  }

  errx::Error DeleteTree(Tx& tx, const UUID& id, std::unordered_set<UUID, UUIDHash>& seen) {
    // An id already in seen counts as success without deleting, which also spares the ancestors
    // callers put in seen beforehand.
    if (!seen.insert(id).second) return {};  // a damaged store may loop
    auto item = tx.Get(id);
    if (!item) return item.error();
    for (auto& [name, ch] : (*item)->Children) {
      auto err = DeleteTree(tx, ch.ID, seen);
      if (err && !dbtools::IsNotFound(err)) return err;
    }
    // Deletion goes bottom-up: children are removed before their parent.
    return tx.Del(id);
  }

  void Dirty() {
    // With a zero window the file syncs on each commit, so there is no flusher to wake.
    if (window_.count() == 0) return;
    // Only the first change of a window wakes the flusher.
    {
      std::lock_guard<std::mutex> l(syncMu_);
      if (dirty_) return;
      dirty_ = true;
    }
    syncCv_.notify_all();
  }

  // Flushes to the disk at most window_ after a change.
  void SyncLoop() {
    std::unique_lock<std::mutex> l(syncMu_);
    for (;;) {
      // Sleeps until a change or a stop.
      syncCv_.wait(l, [&] { return dirty_ || stopSync_; });
      if (stopSync_) return;
      // Returns early only on a stop, so changes within the window share one Sync. With a 1000 ms
      // window, changes at 0 and 300 ms are flushed together near 1000 ms.
      syncCv_.wait_for(l, window_, [&] { return stopSync_; });
      // Changes from here on belong to the next flush.
      dirty_ = false;
      // syncMu_ is released before taking lck_: Write calls Dirty while holding lck_ exclusively,
      // and Dirty takes syncMu_.
      l.unlock();
      {
        // The shared lock keeps Close from closing the file during the Sync.
        std::shared_lock<std::shared_mutex> sl(lck_);
        if (!closed_) {
          if (auto err = file_->Sync()) {
            log_.Error("Error flushing the item store", {logx::Str("user", sub_), logx::Err(err)});
          }
        }
      }
      l.lock();
      // A stop that arrived during the window still got one last flush above.
      if (stopSync_) return;
    }
  }

  std::string sub_;
  std::unique_ptr<dbtools::LMDBFile> file_;
  MDB_dbi dbi_;
  syncx::Clock& clock_;
  std::chrono::milliseconds window_;
  logx::Logger log_;
  // Held shared for reads and flushes, and exclusively for writes, repairs and Close; it guards
  // closed_ and file_.
  std::shared_mutex lck_;
  bool closed_ = false;
  std::shared_ptr<Cache> cache_;

  // Guards dirty_ and stopSync_.
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool dirty_ = false;
  bool stopSync_ = false;
  std::thread syncer_;
};

}  // namespace

namespace {

// A store gone (or left empty) beside an account folder that holds items:
// LMDB starts a new one and what was synchronised must be learnt again,
// which the log has to tell.
void WarnIfRebuilt(const std::string& sub, const std::string& accountPath, const Options& opts) {
  std::error_code ec;
  auto size = std::filesystem::file_size(sysx::Path(accountPath + ".db"), ec);
  // Warns only when the store is absent or empty while the account folder exists and holds at
  // least one entry.
  if (!ec && size > 0) return;
  std::filesystem::directory_iterator it(sysx::Path(accountPath), ec);
  if (ec || it == std::filesystem::directory_iterator()) return;
  opts.log.Warn("Item store missing: starting a new one",
                {logx::Str("user", sub), logx::Str("path", accountPath + ".db")});
}

}  // namespace

errx::Result<std::shared_ptr<DB>> NewUserDB(const std::string& sub, const std::string& accountPath,
                                            const Options& opts) {
  WarnIfRebuilt(sub, accountPath, opts);
  // Runs before the store is opened here, so a legacy file is converted before the new layout is
  // read.
  auto legacy = checkIfLegacyDB(accountPath, opts);
  if (!legacy) return legacy.error();
  if (*legacy) {
    opts.log.Info("Migrating the item store", {logx::Str("user", sub)});
    if (auto err = doMigration(sub, accountPath, opts)) return err;
  }

  dbtools::LMDBOptions lo;
  lo.clock = opts.clock;
  lo.lockWait = opts.lockWait;
  lo.initialMapSize = opts.initialMapSize;
  // Commits skip the disk sync whenever the flusher thread takes that job over.
  lo.noSync = opts.syncWindow.count() > 0;
  std::string path = accountPath + ".db";
  auto file = dbtools::LMDBFile::Open(path, lo);
  if (!file) return file.error();
  (void)windowsx::SetAsSystemFile(path);
  (void)windowsx::SetAsSystemFile((*file)->LockPath());

  auto dbi = (*file)->Bucket(kBucket, true);
  if (!dbi) return dbi.error();  // the file closes with its handle
  auto db = std::make_shared<userDB>(sub, std::move(*file), *dbi, opts);
  if (auto err = db->Init()) {
    // Init leaves closing to its caller; this stops the started tasks and releases the file.
    db->Close();
    return err;
  }
  return std::shared_ptr<DB>(db);
}

size_t CacheSizeForTest(DB& db) {
  auto* u = dynamic_cast<userDB*>(&db);
  // Any DB that is not this implementation reports zero.
  return u ? u->CacheSize() : 0;
}

}  // namespace userdb

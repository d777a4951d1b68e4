#include "db/userdb/migrate.h"

#include <cstdio>

#include "db/olddb/olddb.h"
#include "x/sysx/sysx.h"

namespace userdb {

namespace {

dbtools::LMDBOptions FileOptions(const Options& opts) {
  dbtools::LMDBOptions lo;
  lo.clock = opts.clock;
  lo.lockWait = opts.lockWait;
  lo.initialMapSize = opts.initialMapSize;
  return lo;
}

std::string Dir(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

errx::Result<bool> checkIfLegacyDB(const std::string& accountPath, const Options& opts) {
  auto f = dbtools::LMDBFile::Open(accountPath + ".db", FileOptions(opts));
  if (!f) return f.error();
  auto dbi = (*f)->Bucket(kBucket, false);
  if (!dbi) {
    if (dbtools::IsErrorString(dbi.error(), dbtools::kBucketNotFound)) return false;
    return dbi.error();
  }
  bool legacy = false;
  errx::Error err = (*f)->View([&](MDB_txn* txn) -> errx::Error {
    std::string_view v;
    auto r = dbtools::TxnGet(txn, *dbi, "/", v);
    if (!r) return r.error();
    legacy = *r;
    return {};
  });
  if (auto cerr = (*f)->Close(); cerr && !err) err = cerr;
  if (err) return err;
  return legacy;
}

errx::Error migrateItem(olddb::DB& legacy, dbtools::LMDBFile& out, MDB_dbi dbi, const std::string& rPath,
                        const model::UUID& id, const Options& opts) {
  // Depth-first with an explicit stack, so a deep tree cannot exhaust the
  // thread's stack; children are written before their parent.
  struct Frame {
    std::string path;
    olddb::FileSystemItem old;
    model::FileSystemItem item;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const std::string& path, const model::UUID& uid) -> errx::Error {
    auto old = legacy.GetFileSystemItem(path);
    if (!old) return old.error();
    Frame f{path, std::move(*old), {}, 0};
    f.item.ID = uid;
    f.item.Dir = f.old.Dir;
    f.item.Name = path == "/" ? "/" : LastComponent(path);
    f.item.ModifiedAt = f.old.ModifiedAt;
    f.item.Size = f.old.Size;
    f.item.Etag = f.old.Etag;
    f.item.Commited = f.old.Commited;
    stack.push_back(std::move(f));
    return {};
  };
  if (auto err = push(rPath, id)) return err;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.old.Children.size()) {
      std::string child = top.old.Children[top.next++];
      std::string name = LastComponent(child);
      // Only a path exactly one level below its parent is followed; anything
      // else could lead back up the tree ("/a/.." has the parent "/a").
      if (ParentPath(child) != top.path || name.empty() || name == "." || name == ".." ||
          child[0] != '/') {
        opts.log.Warn("Skipping a malformed legacy child reference",
                      {logx::Str("relative_path", top.path), logx::Str("child", child)});
        continue;
      }
      auto uid = model::UUID::NewRandom();
      if (!uid) return uid.error();
      top.item.Children[name] = model::FileSystemItemChild{*uid};
      if (auto err = push(child, *uid)) return err;  // invalidates `top`
      continue;
    }
    std::string json = top.item.ToJSON();
    model::UUID key = top.item.ID;
    if (auto err = out.Update([&](MDB_txn* txn) { return dbtools::TxnPut(txn, dbi, key.Bytes(), json); })) {
      return err;
    }
    stack.pop_back();
  }
  return {};
}

errx::Error doMigration(const std::string& sub, const std::string& accountPath, const Options& opts) {
  auto fail = [](const errx::Error& err) {
    return errx::Error::WithCause(err, "Error migrating db: " + err.Text());
  };
  const std::string dbPath = accountPath + ".db";
  const std::string newPath = accountPath + ".db.new";
  if (auto err = sysx::RemoveFile(newPath)) return fail(err);

  auto legacy = olddb::NewUserDB(sub, accountPath, FileOptions(opts));
  if (!legacy) return fail(legacy.error());

  // The new file is flushed once, when it is closed, before it replaces the
  // old one.
  dbtools::LMDBOptions lo = FileOptions(opts);
  lo.noSync = true;
  auto out = dbtools::LMDBFile::Open(newPath, lo);
  if (!out) return fail(out.error());
  auto dbi = (*out)->Bucket(kBucket, true);
  if (!dbi) return fail(dbi.error());

  errx::Error err = migrateItem(**legacy, **out, *dbi, "/", model::rootUUID, opts);
  auto lerr = (*legacy)->Close();
  auto oerr = (*out)->Close();
  if (err) return fail(err);
  if (lerr) return fail(lerr);
  if (oerr) return fail(oerr);
  (void)sysx::RemoveFile(newPath + ".lock");

  // One atomic replace instead of delete-then-rename: a crash between those
  // two would leave no store, and the next opening would start an empty one.
  if (auto err = sysx::Rename(newPath, dbPath)) return fail(err);
  sysx::SyncDir(Dir(dbPath));
  opts.log.Info("Migrated the item store", {logx::Str("user", sub)});
  return {};
}

}  // namespace userdb

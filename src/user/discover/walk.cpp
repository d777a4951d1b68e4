// Walks of the local tree: up to maxWalkRoutine folders read at once, each
// compared with its children in the item store (new entries recorded,
// missing ones marked for remote deletion, known ones brought up to date),
// synchronised items marked in sync, files queued for a hydration check.
#include <limits>
#include <unordered_set>

#include "user/discover/internal.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace discover {

namespace fsync = ::vantry::fsync;

namespace {

// The queues of one walk are not bounded: the coordinator never waits to
// hand a folder on, whatever the shape of the tree.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

struct walkShared {
  syncx::Chan<std::string> toWalk{kUnbounded};
  syncx::Chan<objectResponse> results{kUnbounded};
  syncx::WaitGroup workers;
};

struct entry {
  std::string name;
  diskItem d;
  uint32_t attributes = 0, reparseTag = 0;  // as listed
};

}  // namespace

errx::Error handle::Walk(const contextx::Context& ctx, const std::string& relativePath) {
  const logx::Field rp = logx::Str("relative_path", relativePath);
  l_.Debug("Walking", {user(), rp});
  auto [wctx, cancel] = contextx::WithCancel(ctx);
  auto sh = std::make_shared<walkShared>();
  size_t started = 0;
  // One reader per folder waiting, up to maxWalkRoutine; they take folders
  // until the walk ends.
  auto spawn = [&, self = shared_from_this(), wctx = wctx](size_t waiting) {
    for (size_t want = std::min(waiting, maxWalkRoutine); started < want; ++started) {
      syncx::Go(sh->workers, [self, sh, wctx] {
        for (;;) {
          auto folder = sh->toWalk.Recv(wctx);
          if (!folder) return;
          if (sh->results.Send(wctx, self->walk(wctx, *folder))) return;
        }
      });
    }
  };

  uint64_t requested = 1, treated = 0;
  (void)sh->toWalk.TrySend(relativePath);
  spawn(1);
  errx::Error err;
  while (requested != treated) {
    std::optional<objectResponse> r;
    if (syncx::Select(syncx::Recv(sh->results, r), syncx::OnEvent(wctx.Done())) == 1 || !r) {
      err = wctx.Err();
      break;
    }
    ++treated;
    if (r->err) {
      err = r->err;
      break;
    }
    for (auto& sub : r->rPathToWalk) {
      (void)sh->toWalk.TrySend(std::move(sub));
      ++requested;
    }
    spawn(requested - treated);
    if (opts_.Status) opts_.Status(treated, requested);
  }
  if (!err) l_.Debug("Walking done", {user(), rp});
  cancel();
  sh->workers.Wait();
  return err;
}

objectResponse handle::walk(const contextx::Context& ctx, const std::string& rPath) {
  objectResponse out;
  out.rPath = rPath;
  // A rename under way moves this folder's records itself.
  if (renaming(rPath)) return out;
  activity a(gate_);
  if ((out.err = a.Enter(ctx))) return out;

  const logx::Field rp = logx::Str("relative_path", rPath);
  l_.Debug("Walking", {user(), rp});
  auto os = opts_.PathX->RPathToOsPath(rPath);
  if (!os) {
    out.err = os.error();
    return out;
  }
  const std::string& osPath = *os;
  if ((out.err = ctx.Err())) return out;

  // The folder's record is read before the disk: the executor makes a
  // placeholder before its record, so a child recorded by then is on disk
  // unless someone removed it, and one recorded later is left to the next
  // event or walk. Read the other way round, an item made meanwhile looked
  // removed and went to the service's trash.
  l_.Debug("Checking if folder is in the database", {user(), rp});
  auto known = opts_.DB->GetFileSystemItem(rPath);
  if (!known && !dbtools::IsNotFound(known.error())) {
    out.err = known.error();
    return out;
  }

  // A folder that is not there (or is not a folder) has nothing to walk.
  l_.Debug("Finding children of folder", {user(), rp, logx::Str("os_path", osPath)});
  auto listed = windowsx::ReadDir(osPath);
  if (!listed) {
    if (!listed.error().Is(windowsx::ErrFileNotFound())) out.err = listed.error();
    return out;
  }

  l_.Debug("Checking fs items are still valid", {user(), rp});
  std::vector<entry> kept;
  kept.reserve(listed->size());
  for (auto n = listed->rbegin(); n != listed->rend(); ++n) {
    if ((out.err = ctx.Err())) return out;
    const std::string childRPath = tools::JoinRPath(rPath, n->name);
    if (n->err) {
      l_.Error("Error stating file", {user(), logx::Str("relative_path", childRPath), logx::Err(n->err)});
      continue;
    }
    diskItem d = FromEntry(*n);
    if (d.kind == diskItem::Other) continue;
    // Names the path rules refuse (not UTF-8, not allowed on Windows) stay
    // local and unrecorded.
    auto childOs = opts_.PathX->RPathToOsPath(childRPath);
    if (!childOs) continue;
    if (d.kind == diskItem::Dir) {
      if (auto err = opts_.Shell->UpdateDirStatus2(*childOs)) {
        l_.Error("Error adding item to placeholder updater",
                 {user(), logx::Str("relative_path", childRPath), logx::Err(err)});
      }
    }
    kept.push_back(entry{std::move(n->name), d, n->attributes, n->reparseTag});
  }

  userdb::FileSystemItem folder;
  if (known) {
    folder = std::move(*known);
  } else {
    l_.Debug("Folder is not in the database, creating the entry", {user(), rp});
    diskItem d;
    d.kind = diskItem::Dir;
    if (auto err = createRecord(rPath, d); err && !dbtools::IsErrorString(err, dbtools::kItemAlreadyCreated)) {
      out.err = err;
      return out;
    }
  }

  // Exact names: a change of letter case alone is a removal and a creation.
  l_.Debug("Classifying items", {user(), rp});
  std::vector<const entry*> toCreate, toUpdate;
  std::unordered_set<std::string_view> onDisk;
  onDisk.reserve(kept.size());
  for (const auto& e : kept) {
    onDisk.insert(e.name);
    (folder.Children.count(e.name) ? toUpdate : toCreate).push_back(&e);
  }

  l_.Debug("Marking as awaiting deletion", {user(), rp});
  for (const auto& [name, child] : folder.Children) {
    if (onDisk.count(name)) continue;
    if ((out.err = ctx.Err())) return out;
    const std::string childRPath = tools::JoinRPath(rPath, name);
    if (renaming(childRPath)) continue;
    userdb::FileSystemItemUpdate up;
    up.Commited = fsync::CommitedAwaitingRemoteDeletion;
    auto r = opts_.DB->UpdateFileSystemItem(childRPath, up);
    if (!r) {
      // Gone from the store since the folder's record was read (the
      // executor removed it): nothing left to mark.
      if (dbtools::IsNotFound(r.error())) continue;
      out.err = r.error();
      return out;
    }
    l_.Debug("Marking item as Awaiting Remote Deletion", {user(), logx::Str("relative_path", childRPath)});
  }

  l_.Debug("Creating new children in the database", {user(), rp});
  std::vector<std::string> createdDirs, updatedDirs;
  for (const entry* e : toCreate) {
    const std::string childRPath = tools::JoinRPath(rPath, e->name);
    if (renaming(childRPath)) continue;
    if (auto err = createRecord(childRPath, e->d); err && !dbtools::IsErrorString(err, dbtools::kItemAlreadyCreated)) {
      out.err = err;
      return out;
    }
    if (e->d.kind == diskItem::Dir) createdDirs.push_back(childRPath);
  }

  l_.Debug("Updating entries", {user(), rp});
  for (const entry* e : toUpdate) {
    if ((out.err = ctx.Err())) return out;
    const std::string childRPath = tools::JoinRPath(rPath, e->name);
    if (renaming(childRPath)) continue;
    auto rec = opts_.DB->GetFileSystemItem(childRPath);
    if (!rec) {
      // Gone from the store since the folder was read: the event or walk
      // that follows the change records it again.
      if (dbtools::IsNotFound(rec.error())) continue;
      out.err = rec.error();
      return out;
    }
    const bool dir = e->d.kind == diskItem::Dir;
    if (rec->Dir != dir || (!dir && (rec->Size != e->d.size || !rec->IsSameModifiedAt(e->d.mtime)))) {
      userdb::FileSystemItemUpdate up;
      up.Dir = dir;
      up.ModifiedAt = e->d.mtime;
      up.Size = e->d.size;
      auto r = opts_.DB->UpdateFileSystemItem(childRPath, up);
      if (!r) {
        out.err = r.error();
        return out;
      }
      *rec = std::move(*r);
    }
    // The listing tells whether a placeholder is in sync: only the others
    // are opened (opening every item made a walk several times slower).
    if (rec->Commited == fsync::CommitedYes &&
        !cfapi::PlaceholderInSync(cfapi::CfGetPlaceholderStateFromAttributeTag(e->attributes, e->reparseTag))) {
      auto childOs = opts_.PathX->RPathToOsPath(childRPath);
      errx::Error err = childOs ? ensureMarkedInSync(dir, childRPath, *childOs) : childOs.error();
      if (err) {
        l_.Error("Error marking item in sync", {user(), rp, logx::Str("os_path", osPath), logx::Err(err)});
      }
    }
    if (dir) {
      updatedDirs.push_back(childRPath);
    } else {
      queueHydrationCheck(childRPath);
    }
  }

  out.rPathToWalk = std::move(createdDirs);
  out.rPathToWalk.insert(out.rPathToWalk.end(), std::make_move_iterator(updatedDirs.begin()),
                         std::make_move_iterator(updatedDirs.end()));
  return out;
}

// A synchronised item is in sync with the platform: a placeholder gets the
// mark, an ordinary item becomes a placeholder marked in sync.
errx::Error handle::ensureMarkedInSync(bool dir, const std::string& rPath, const std::string& osPath) {
  errx::Error err;
  if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(osPath); h) {
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    if (info) {
      if (info->InSyncState == cfapi::CF_IN_SYNC_STATE_IN_SYNC) return {};
      return cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE);
    }
    err = info.error();
  } else {
    err = h.error();
  }
  if (!err.Is(cfapi::ErrNotACloudFile())) return {};
  cfapi::CfProtectedHandle ph;
  cfapi::HRESULT hr =
      cfapi::CfOpenFileWithOplock(osPath, dir ? cfapi::CF_OPEN_FILE_FLAG_NONE : cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE, ph);
  if (hr != cfapi::kHrOk) return cfapi::CfOpenFileWithOplockHResultToError(hr);
  return cfapi::CfConvertToPlaceholder(ph, rPath, cfapi::CF_CONVERT_FLAG_MARK_IN_SYNC);
}

}  // namespace discover

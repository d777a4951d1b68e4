// Rename handling: the platform asks before a placeholder of the account's
// folder is renamed or moved (notify-rename) and tells after it happened
// (notify-rename-completion). Renames between shares, or into or out of the
// shares folder, are refused. An accepted rename is carried to the service
// at once (online: moved there and in the item store; offline: only inside
// Home, only a tree that is all on disk, its old records marked for remote
// deletion); one that cannot be carried out is moved back on disk.
// Discovery is held meanwhile, so that it does not also see a removal and a
// creation.
#include <filesystem>

#include "user/session.h"

namespace user {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr syncx::Duration kPauseDeadline = 1s;
constexpr syncx::Duration kServerMoveDeadline = 30s;
constexpr syncx::Duration kStartDeadline = 5s;

std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = p.find('/', start);
    out.push_back(p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

}  // namespace

// ---- the registry ----

void renameRegistry::add(const std::string& from, const std::string& to, bool undo) {
  std::lock_guard<std::mutex> l(mu_);
  prune();
  entries_.push_back(entry{from, to, undo, clock_.Now() + kHold});
}

bool renameRegistry::take(const std::string& from, const std::string& to, bool undo) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->undo == undo && it->from == from && it->to == to) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool renameRegistry::IsUndo(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(mu_);
  prune();
  for (const auto& e : entries_) {
    if (e.undo && e.from == from && e.to == to) return true;
  }
  return false;
}

bool renameRegistry::Covers(std::string_view path) {
  auto within = [](std::string_view p, std::string_view dir) {
    return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
           (p.size() == dir.size() || p[dir.size()] == '/');
  };
  std::lock_guard<std::mutex> l(mu_);
  if (entries_.empty()) return false;
  prune();
  for (const auto& e : entries_) {
    if (!e.undo && (within(path, e.from) || within(path, e.to))) return true;
  }
  return false;
}

void renameRegistry::prune() {
  const auto now = clock_.Now();
  std::erase_if(entries_, [&](const entry& e) { return e.until <= now; });
}

// ---- the callbacks ----

void handle::notifyRenameCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersNotifyRename& p) {
  const std::string srcOs = info.VolumeDosName + info.NormalizedPath;
  const std::string dstOs = info.VolumeDosName + p.TargetPath;
  auto src = pathx->OsPathToRPath(srcOs);
  auto dst = pathx->OsPathToRPath(dstOs);
  bool allow = true;
  const bool inScope = (p.Flags & cfapi::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE) &&
                       (p.Flags & cfapi::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  if (inScope) {
    if (!src || !dst || src->empty() || dst->empty()) {
      // The folder itself, or a name the path rules refuse: it could not be
      // carried to the service.
      allow = false;
    } else if (renames.IsUndo(*src, *dst)) {
      allow = true;  // the session moving an item back
    } else if (!sessionReady.load() || ctx.IsDone()) {
      allow = false;  // nobody could carry it to the service
    } else {
      const bool srcShares = pathx->InShares(*src), dstShares = pathx->InShares(*dst);
      if (srcShares != dstShares) {
        allow = false;
      } else if (srcShares) {
        auto a = Split(*src), b = Split(*dst);
        allow = a.size() >= 3 && b.size() >= 3 && a[2] == b[2];
      }
    }
    if (allow && src && dst && !renames.IsUndo(*src, *dst)) renames.Begin(*src, *dst);
  }
  cfapi::CfOperationInfo op;
  op.ConnectionKey = info.ConnectionKey;
  op.TransferKey = info.TransferKey;
  op.CorrelationVector = info.CorrelationVector;
  op.RequestKey = info.RequestKey;
  cfapi::CfOperationParametersNotifyRename ack;
  ack.CompletionStatus = allow ? cfapi::kStatusSuccess : cfapi::kStatusAccessDenied;
  if (auto err = cfapi::CfExecuteNotifyRename(op, ack)) {
    if (allow && inScope && src && dst) renames.End(*src, *dst);
    l.Error("Error ack rename", {logx::Str("user", sub), logx::Str("src_os_path", info.NormalizedPath),
                                 logx::Str("dst_os_path", p.TargetPath), logx::Err(err)});
  }
}

void handle::notifyRenameCompletionCallback(const cfapi::CfCallbackInfo& info,
                                            const cfapi::CfCallbackParametersNotifyRenameCompletion& p) {
  const std::string srcOs = info.VolumeDosName + p.SourcePath;
  const std::string dstOs = info.VolumeDosName + info.NormalizedPath;
  auto src = pathx->OsPathToRPath(srcOs);
  auto dst = pathx->OsPathToRPath(dstOs);
  // Into or out of the folder: discovery sees a creation or a removal.
  if (!src || !dst || src->empty() || dst->empty()) return;
  if (renames.TakeUndo(*src, *dst)) return;  // one of ours, back where it was

  childWg.Add(1);
  struct done {
    handle& h;
    const std::string &src, &dst;
    ~done() {
      h.renames.End(src, dst);
      h.childWg.Done();
    }
  } finish{*this, *src, *dst};
  const logx::Field user = logx::Str("user", sub);
  const logx::Field srcF = logx::Str("src_relative_path", *src), dstF = logx::Str("dst_relative_path", *dst);
  auto undo = [&] { undoRename(*src, *dst, srcOs, dstOs); };

  if (!sessionReady.load() || ctx.IsDone()) return undo();
  {
    auto [pctx, cancel] = contextx::WithTimeout(ctx, kPauseDeadline, clock);
    errx::Error err = discover->Pause(pctx);
    cancel();
    if (err) return undo();
  }
  struct resume {
    handle& h;
    ~resume() {
      auto [sctx, cancel] = contextx::WithTimeout(h.ctx, kStartDeadline, h.clock);
      (void)h.discover->Start(sctx);
      cancel();
    }
  } resumeDiscovery{*this};

  if (rfs->IsOnline()) {
    if (auto err = moveFsItemRemote(*src, *dst)) {
      l.Error("Error moving file on the server", {user, srcF, dstF, logx::Err(err)});
      return undo();
    }
    l.Info("Item moved", {user, srcF, dstF});
    errx::Error err;
    if (auto h = cfapi::OpenFileForCfGetPlaceholderInfo(dstOs); !h) {
      err = h.error();
    } else if (auto rec = udb->GetFileSystemItem(*dst); !rec) {
      err = rec.error();
    } else if (rec->Commited == fsync::CommitedYes) {
      err = cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE);
    }
    if (err) {
      l.Error("Error updating fs item after rename",
              {user, logx::Str("relative_path", *dst), logx::Str("os_path", dstOs), logx::Err(err)});
    }
    return;
  }

  if (!pathx->InHome(*src)) return undo();
  if (auto err = hydration->IsTreeHydrated(*dst)) {
    if (!err.Is(hydration::ErrTreeNotFullyHydrated())) {
      l.Error("Error moving file on the server", {user, srcF, dstF, logx::Err(err)});
    }
    return undo();
  }
  if (auto err = moveFsItemLocal(*src, *dst)) {
    l.Error("Error moving file locally", {user, srcF, dstF, logx::Err(err)});
    return undo();
  }
  l.Info("Item moved", {user, srcF, dstF});
}

errx::Error handle::moveFsItemRemote(const std::string& src, const std::string& dst) {
  // Carried out even while the session stops: the service and the store
  // must not be left apart.
  auto [c, cancel] = contextx::WithTimeout(contextx::Background(), kServerMoveDeadline, clock);
  std::string_view dstParent = tools::ParentRPath(dst), dstName = tools::BaseRPath(dst);
  if (dstParent == tools::ParentRPath(src)) dstParent = {};
  if (dstName == tools::BaseRPath(src)) dstName = {};
  errx::Error err = api->MoveRenameTo(c, src, dstParent, dstName);
  cancel();
  if (err) return err;
  return udb->MoveItem(src, dst, userdb::MoveItemNone);
}

errx::Error handle::moveFsItemLocal(const std::string& src, const std::string& dst) {
  return udb->MoveItem(src, dst, userdb::MoveItemCommitedNo);
}

// Moves the item back from its new place, unless something took its old
// place meanwhile (that item is never replaced).
void handle::undoRename(const std::string& src, const std::string& dst, const std::string& srcOs,
                        const std::string& dstOs) {
  renames.BeginUndo(dst, src);
  std::error_code ec;
  errx::Error err;
  if (fs::symlink_status(srcOs, ec).type() != fs::file_type::not_found) {
    err = errx::Error::New("rename " + dstOs + " " + srcOs + ": " + std::make_error_code(std::errc::file_exists).message());
  } else {
    fs::rename(dstOs, srcOs, ec);
    if (ec) err = errx::Error::New("rename " + dstOs + " " + srcOs + ": " + ec.message());
  }
  if (err) {
    renames.TakeUndo(dst, src);
    l.Error("Error reverting rename", {logx::Str("user", sub), logx::Str("src_os_path", dstOs),
                                       logx::Str("dst_os_path", srcOs), logx::Err(err)});
  }
}

}  // namespace user

// The decision executor: dispatch to the two work queues, the validity and
// retry cycle of non-upload decisions, and their handlers.
#include <filesystem>
#include <system_error>

#include "db/dbtools/dbtools.h"
#include "user/decision/executor.h"
#include "x/syncx/clock.h"
#include "x/windowsx/dirlist/dirlist.h"
#include "x/windowsx/sys/sys.h"

namespace decision {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<Handle> New(Opts opts) { return NewWithHooks(std::move(opts), {}); }

std::shared_ptr<Handle> NewWithHooks(Opts opts, Hooks hooks) {
  return std::make_shared<detail::executor>(std::move(opts), std::move(hooks));
}

syncx::Duration RetryDelay(int failures) {
  if (failures <= kFastRetries) return syncx::Duration::zero();
  const int doublings = failures - kFastRetries;
  // 2^9 s is past the cap already.
  if (doublings > 9) return kMaxRetryDelay;
  return std::min<syncx::Duration>(std::chrono::seconds(int64_t{1} << doublings), kMaxRetryDelay);
}

std::string ConflictName(std::string_view osPath, int n) {
  size_t base = osPath.find_last_of("/\\");
  base = base == std::string_view::npos ? 0 : base + 1;
  size_t dot = osPath.rfind('.');
  size_t at = (dot == std::string_view::npos || dot < base) ? osPath.size() : dot;
  std::string out(osPath.substr(0, at));
  out += " (Local Conflict)";
  if (n > 1) out += " (" + std::to_string(n) + ")";
  out += osPath.substr(at);
  return out;
}

namespace detail {
namespace {

constexpr syncx::Duration kRemoteDeadline = 15s;

logx::Field User(const Opts& o) { return logx::Str("user", o.Sub); }
logx::Field RP(std::string_view rp) { return logx::Str("relative_path", rp); }

}  // namespace

executor::executor(Opts opts, Hooks hooks)
    : o_(std::move(opts)),
      hooks_(std::move(hooks)),
      clock_(o_.Clock ? *o_.Clock : syncx::RealClock()),
      failureLog_(&clock_) {}

executor::~executor() {
  std::lock_guard<std::mutex> l(retryMu_);
  for (auto& [key, r] : retrying_) {
    if (r.timer) r.timer->Stop();
  }
}

void executor::retry(const contextx::Context& ctx, const DecisionItem& item, bool upload) {
  {
    std::lock_guard<std::mutex> l(retryMu_);
    retrying& r = retrying_[item.Key()];
    const syncx::Duration wait = RetryDelay(++r.failures);
    if (wait > syncx::Duration::zero()) {
      // The attempt's context ends with the attempt: the item goes back
      // under the queue's own, which ends with the session.
      r.timer = clock_.AfterFunc(wait, [w = weak_from_this(), item, upload] {
        auto self = w.lock();
        if (!self) return;
        {
          std::lock_guard<std::mutex> l(self->retryMu_);
          if (auto it = self->retrying_.find(item.Key()); it != self->retrying_.end()) it->second.timer.reset();
        }
        if (upload) {
          self->addToUploadQueue(contextx::Background(), item);
        } else {
          self->addToLocalDecisionQueue(contextx::Background(), item);
        }
      });
      return;
    }
  }
  if (upload) {
    addToUploadQueue(ctx, item);
  } else {
    addToLocalDecisionQueue(ctx, item);
  }
}

void executor::forgetFailures(const DecisionItem& item) {
  {
    std::lock_guard<std::mutex> l(retryMu_);
    if (auto it = retrying_.find(item.Key()); it != retrying_.end()) {
      if (it->second.timer) it->second.timer->Stop();
      retrying_.erase(it);
    }
  }
  const std::string& rp = item.Value().RelativePath;
  for (std::string_view msg : {kCantCheck, kHandlingFailed}) failureLog_.Forget(std::string(msg) + '\n' + rp);
}

void executor::logFailure(std::string_view msg, const fsync::Decision& d, const errx::Error& err,
                          std::source_location loc) {
  const auto& l = o_.Logger;
  uint64_t held = 0;
  const bool write = failureLog_.Allow(std::string(msg) + '\n' + d.RelativePath, &held);
  const std::string flag = fsync::ToString(d.Flag);
  if (!write) {
    l.Log(logx::Level::Debug, msg, {User(o_), RP(d.RelativePath), logx::Str("decision", flag), logx::Err(err)}, loc);
    return;
  }
  if (held == 0) {
    l.Log(logx::Level::Error, msg, {User(o_), RP(d.RelativePath), logx::Str("decision", flag), logx::Err(err)}, loc);
  } else {
    l.Log(logx::Level::Error, msg,
          {User(o_), RP(d.RelativePath), logx::Str("decision", flag), logx::Err(err),
           logx::Uint("failures_since", held)},
          loc);
  }
}

errx::Error executor::hook(std::string_view op, std::string_view rp) {
  return hooks_.beforePlaceholderWrite ? hooks_.beforePlaceholderWrite(op, rp) : errx::Error{};
}

std::pair<contextx::Context, contextx::CancelFunc> executor::remoteCall(const contextx::Context& ctx) {
  return contextx::WithTimeout(ctx, kRemoteDeadline, clock_);
}

void executor::HandleDecision(const contextx::Context& ctx, const fsync::Decision& d) {
  const auto& l = o_.Logger;
  if (!o_.PathX->IgnoreDecisionActionPath(d.RelativePath) && l.Enabled(logx::Level::Debug)) {
    l.Debug("Handling decision", {User(o_), RP(d.RelativePath), logx::Str("decision", fsync::ToString(d.Flag)),
                                  logx::Json("why", d.Why.ToJSONString())});
  }
  auto item = queuex::NewUniqueQueueItem(d);
  if (!item) {
    l.Error("Error generating unique QueueItem", {User(o_), RP(d.RelativePath), logx::Err(item.error())});
    if (auto err = o_.DecisionQueue->Failed(ctx, d)) {
      l.Log(tools::IsContextError(err) ? logx::Level::Debug : logx::Level::Error, "Error marking decision as failed",
            {User(o_), RP(d.RelativePath), logx::Str("decision", fsync::ToString(d.Flag)), logx::Err(err)});
    }
    return;
  }
  if (d.Flag == fsync::DecisionUploadLocal) {
    addToUploadQueue(ctx, *item);
  } else {
    addToLocalDecisionQueue(ctx, *item);
  }
}

// A decision whose addition fails (the session is stopping) stays in
// progress in the decision queue store; the session ends with it.
void executor::addToUploadQueue(const contextx::Context& ctx, const DecisionItem& item) {
  auto [c, cancel] = contextx::WithCancel(ctx);
  const auto& rp = item.Value().RelativePath;
  if (auto err = o_.UploadQueue->Add(c, item)) {
    o_.Logger.Debug("Error adding decision to the upload queue", {User(o_), RP(rp), logx::Err(err)});
  } else {
    o_.Logger.Debug("Decision added to the upload queue", {User(o_), RP(rp)});
  }
  cancel();
}

void executor::addToLocalDecisionQueue(const contextx::Context& ctx, const DecisionItem& item) {
  auto [c, cancel] = contextx::WithCancel(ctx);
  const auto& rp = item.Value().RelativePath;
  if (auto err = o_.LocalDecisionQueue->Add(c, item)) {
    // The queue refuses only once its session or the caller stops.
    o_.Logger.Log(tools::IsContextError(err) ? logx::Level::Debug : logx::Level::Error,
                  "Error adding decision to the local decision queue", {User(o_), RP(rp), logx::Err(err)});
  } else {
    o_.Logger.Debug("Decision added to the decision queue", {User(o_), RP(rp)});
  }
  cancel();
}

void executor::settle(const contextx::Context& ctx, const fsync::Decision& d, bool ok) {
  const auto& l = o_.Logger;
  const std::string flag = fsync::ToString(d.Flag);
  // The store fails only when the caller stops waiting for its lock.
  auto level = [](const errx::Error& err) {
    return tools::IsContextError(err) ? logx::Level::Debug : logx::Level::Error;
  };
  if (ok) {
    if (auto err = o_.DecisionQueue->Succeed(ctx, d)) {
      l.Log(level(err), "Error marking decision as succeed",
            {User(o_), RP(d.RelativePath), logx::Str("decision", flag), logx::Err(err)});
    } else {
      l.Debug("Decision marked as succeed", {User(o_), RP(d.RelativePath), logx::Str("decision", flag)});
    }
    return;
  }
  if (auto err = o_.DecisionQueue->Failed(ctx, d)) {
    l.Log(level(err), "Error marking decision as failed",
          {User(o_), RP(d.RelativePath), logx::Str("decision", flag), logx::Err(err)});
  } else {
    l.Debug("Decision marked as failed", {User(o_), RP(d.RelativePath), logx::Str("decision", flag)});
    // The failure dropped every pending decision below a folder, and during
    // the first sync no later check would look there again: check it now.
    // A local folder the service no longer holds is checked from its parent:
    // what changed below it since may mean it is to be made there again,
    // and only a check of its parent decides the folder's own fate.
    if (d.RemoteIsDir || d.Why.LocalItemDir) {
      const bool gone = d.Why.LocalItemPresent && !d.Why.RemoteItemPresent;
      recheckFolder(ctx, gone ? std::string(tools::ParentRPath(d.RelativePath)) : d.RelativePath);
    }
  }
}

void executor::recheckFolder(const contextx::Context& ctx, const std::string& rp) {
  if (!o_.CheckChangesQueue) return;
  auto [c, cancel] = contextx::WithCancel(ctx);
  if (auto err = o_.CheckChangesQueue->Add(c, tools::StringQueueItem{rp}); err && !ctx.IsDone()) {
    o_.Logger.Error("Error adding to check changes queue", {User(o_), RP(rp), logx::Err(err)});
  }
  cancel();
}

void executor::HandleDecisionNotUpload(const contextx::Context& ctx, const DecisionItem& item) {
  const fsync::Decision& d = item.Value();
  const auto& l = o_.Logger;
  const std::string flag = fsync::ToString(d.Flag);
  auto [c, cancel] = contextx::WithCancel(ctx);
  struct Cancel {
    contextx::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};

  if (l.Enabled(logx::Level::Debug)) {
    l.Debug("Handling not upload decision", {User(o_), RP(d.RelativePath), logx::Str("decision", flag),
                                             logx::Json("why", d.Why.ToJSONString())});
  }
  auto check = o_.SyncProvider->CheckDecision(tools::ContextCanceller(c), d);
  if (check.err) {
    if (!c.IsDone()) logFailure(kCantCheck, d, tools::FromEngineError(check.err));
    retry(ctx, item, false);
    return;
  }
  if (!check.ok) {
    l.Debug("Decision is not valid anymore", {User(o_), RP(d.RelativePath), logx::Str("decision", flag)});
    forgetFailures(item);
    settle(c, d, false);
    return;
  }
  if (auto err = runNotUpload(c, d)) {
    if (!c.IsDone()) logFailure(kHandlingFailed, d, err);
    retry(ctx, item, false);
    return;
  }
  forgetFailures(item);
  settle(c, d, true);
}

errx::Error executor::runNotUpload(const contextx::Context& ctx, const fsync::Decision& d) {
  const std::string& rp = d.RelativePath;
  switch (d.Flag) {
    case fsync::DecisionUploadLocal:
      return {};
    case fsync::DecisionCreateDirLocal:
      return handleDecisionCreateDirLocal(ctx, rp);
    case fsync::DecisionCreateDirRemote:
      return handleDecisionCreateDirRemote(ctx, rp);
    case fsync::DecisionDownloadRemote:
      return handleDecisionDownloadRemote(ctx, rp);
    case fsync::DecisionDeleteLocal: {
      auto kept = stillOnTheService(ctx, rp);
      if (!kept) return kept.error();
      if (*kept) return {};
      return handleDecisionDeleteLocal(ctx, rp);
    }
    case fsync::DecisionDeleteRemote: {
      auto gone = goneLocally(ctx, rp);
      if (!gone) return gone.error();
      if (!*gone) return {};
      return handleDecisionDeleteRemote(ctx, rp);
    }
    case fsync::DecisionConflict:
      return handleDecisionConflict(ctx, d);
    case fsync::DecisionDeleteLocalAndCreateDirLocal:
    case fsync::DecisionDeleteLocalAndDownloadRemote:
      if (o_.PathX->IgnoreDecisionActionPath(rp)) return {};
      if (auto err = handleDecisionDeleteLocal(ctx, rp)) return err;
      return d.Flag == fsync::DecisionDeleteLocalAndCreateDirLocal ? handleDecisionCreateDirLocal(ctx, rp)
                                                                   : handleDecisionDownloadRemote(ctx, rp);
  }
  return errx::Error::New("unknown decision " + std::to_string(static_cast<int>(d.Flag)));
}

errx::Error executor::handleDecisionCreateDirLocal(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return {};
  auto made = handleCreateOrUpdateLocalPlaceholder(ctx, rp);
  if (made.err) return made.err;
  o_.Logger.Debug("Adding to db", {User(o_), RP(rp), logx::Str("commited", "CommitedYes")});
  userdb::FileSystemItemUpdate up;
  up.Dir = true;
  up.Commited = fsync::CommitedYes;
  auto updated = o_.DB->UpdateFileSystemItem(rp, up);
  if (updated) return {};
  if (!dbtools::IsNotFound(updated.error())) return updated.error();
  userdb::FileSystemItem rec;
  rec.Dir = true;
  rec.Name = std::string(tools::BaseRPath(rp));
  rec.Commited = fsync::CommitedYes;
  if (auto err = o_.DB->CreateFileSystemItem(rp, rec)) return err;
  o_.Logger.Info("Directory created locally", {User(o_), RP(rp)});
  o_.PathX->HandleItem(rp);
  return {};
}

errx::Error executor::handleDecisionCreateDirRemote(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->InTrash(rp)) return {};
  if (auto err = convertToPlaceholder(rp, true, false)) return err;
  if (!o_.PathX->IgnoreDecisionActionPath(rp)) {
    auto [c, cancel] = remoteCall(ctx);
    errx::Error err = o_.Api->CreateDirectory(c, rp);
    cancel();
    if (err) return err;
    o_.Logger.Info("Directory created remotely", {User(o_), RP(rp)});
  }
  userdb::FileSystemItemUpdate up;
  up.Etag = "";
  up.Commited = fsync::CommitedYes;
  if (auto r = o_.DB->UpdateFileSystemItem(rp, up); !r) return r.error();
  if (auto err = markInSync(rp, true)) {
    o_.Logger.Error("Error marking item in sync", {User(o_), RP(rp), logx::Err(err)});
  }
  if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUiStatusOk)) {
    o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
  }
  return {};
}

errx::Error executor::handleDecisionDownloadRemote(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return {};
  auto made = handleCreateOrUpdateLocalPlaceholder(ctx, rp);
  if (made.err) return made.err;
  // The remote item is a folder and the local one exists: the next check of
  // the parent decides what follows.
  if (!made.child) return {};
  const api::FolderChild& child = *made.child;
  o_.Logger.Debug("Adding to db", {User(o_), RP(rp), logx::Str("commited", "CommitedYes")});
  userdb::FileSystemItem rec;
  rec.Name = std::string(tools::BaseRPath(rp));
  rec.Etag = child.Etag.value_or("");
  rec.SetModifiedAt(dbtools::WallTime(std::chrono::duration_cast<dbtools::WallTime::duration>(
      std::chrono::seconds(child.ModifiedAt.sec) + std::chrono::nanoseconds(child.ModifiedAt.nsec))));
  rec.Size = child.Size.value_or(0);
  rec.Dir = false;
  rec.Commited = fsync::CommitedYes;
  // In one step with whatever was recorded there, a record discovery made
  // from the watcher's report of the new placeholder included.
  if (auto err = o_.DB->ReplaceFileSystemItem(rp, rec)) return err;
  o_.Logger.Info("Item created locally", {User(o_), RP(rp)});
  recordEarlyWrite(rp, child.Size.value_or(0), child.ModifiedAt);
  return {};
}

errx::Result<bool> executor::onTheService(const contextx::Context& ctx, const std::string& rp) {
  auto [c, cancel] = remoteCall(ctx);
  auto item = o_.Api->GetMetadata(c, rp);
  cancel();
  if (item) return true;
  if (api::IsFileNotFound(item.error())) return false;
  return item.error();
}

errx::Result<bool> executor::stillOnTheService(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return false;
  auto held = onTheService(ctx, rp);
  if (held && *held) o_.Logger.Info("Item still on the service, not deleted locally", {User(o_), RP(rp)});
  return held;
}

errx::Error executor::handleDecisionDeleteLocal(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return {};
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  // Whatever was changed or added here since the store last heard of it
  // stays: the decision comes back once discovery has recorded it, and the
  // engine then decides otherwise.
  if (auto err = checkNoUnsyncedChanges(rp, *osPath)) return err;
  // A download of what goes stops first.
  if (o_.CancelDownload) o_.CancelDownload(*osPath);
  std::error_code ec;
  fs::remove_all(*osPath, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errx::Error::New("remove " + *osPath + ": " + ec.message());
  }
  if (auto err = o_.DB->DeleteFileSystemItem(rp)) return err;
  o_.Logger.Info("Item deleted locally", {User(o_), RP(rp)});
  return {};
}

errx::Result<bool> executor::goneLocally(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return true;
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  auto e = windowsx::StatEntry(*osPath);
  if (!e) {
    if (e.error().Is(windowsx::ErrFileNotFound())) return true;
    return e.error();
  }
  // Another letter case is another name (a rename of the item at rp); a
  // link or a device is never recorded: either way what was recorded is gone.
  if (e->name != tools::BaseRPath(rp) || e->kind == windowsx::DirEntry::Other) return true;

  // Still here: the mark was stale (a walk that read the folder while the
  // executor made the item). The record follows the disk again; the
  // session's own placeholder, unchanged, is synchronised as it stands.
  const bool dir = e->kind == windowsx::DirEntry::Dir;
  userdb::FileSystemItemUpdate up;
  up.Dir = dir;
  up.Commited = ownPlaceholderInSync(rp, *osPath) ? fsync::CommitedYes : fsync::CommitedNo;
  if (!dir) {
    up.Size = e->size;
    up.ModifiedAt = std::chrono::time_point_cast<dbtools::WallTime::duration>(e->modified);
  }
  if (auto r = o_.DB->UpdateFileSystemItem(rp, up); !r && !dbtools::IsNotFound(r.error())) return r.error();
  o_.Logger.Info("Item still on disk, not deleted on the service", {User(o_), RP(rp)});
  recheckFolder(ctx, std::string(tools::ParentRPath(rp)));
  return false;
}

errx::Error executor::handleDecisionDeleteRemote(const contextx::Context& ctx, const std::string& rp) {
  if (o_.PathX->IgnoreDecisionActionPath(rp)) return {};
  {
    auto [c, cancel] = remoteCall(ctx);
    errx::Error err = o_.Api->DeleteItem(c, rp);
    cancel();
    if (err) return err;
  }
  if (auto err = o_.DB->DeleteFileSystemItem(rp)) return err;
  o_.Logger.Info("Item deleted remotely", {User(o_), RP(rp)});
  if (o_.CancelDownload) {
    if (auto osPath = o_.PathX->RPathToOsPath(rp)) o_.CancelDownload(*osPath);
  }
  return {};
}

errx::Error executor::handleDecisionConflict(const contextx::Context& ctx, const fsync::Decision& d) {
  const std::string& rp = d.RelativePath;
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  std::error_code ec;
  const auto st = fs::symlink_status(*osPath, ec);
  const bool localFile = !ec && fs::is_regular_file(st);

  // A placeholder whose data is not all here holds no local change (a
  // program's write brings the data down first), so the remote item just
  // replaces it: nothing to set aside, nothing to fetch for a comparison.
  if (localFile) {
    auto partial = dataNotAllHere(*osPath);
    if (!partial) return partial.error();
    if (*partial) {
      if (auto err = handleDecisionDeleteLocal(ctx, rp)) return err;
      return d.RemoteIsDir ? handleDecisionCreateDirLocal(ctx, rp) : handleDecisionDownloadRemote(ctx, rp);
    }
  }

  // The same bytes on both sides are no conflict: the local file is simply
  // in step with the remote one.
  if (localFile && !d.RemoteIsDir && !d.RemoteValidEtag.empty()) {
    auto same = keepSameContent(rp, *osPath, d.RemoteValidEtag);
    if (!same) return same.error();
    if (*same) {
      if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUiStatusOk)) {
        o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
      }
      o_.Logger.Info("Same content on both sides, no conflict", {User(o_), RP(rp)});
      return {};
    }
  }

  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errx::Error::New("stat " + *osPath + ": " + ec.message());
  }
  if (!ec && st.type() != fs::file_type::not_found) {
    // An earlier conflict copy keeps its name: the new one takes the next
    // free number.
    std::string target;
    for (int n = 1;; ++n) {
      target = ConflictName(*osPath, n);
      if (!fs::exists(fs::symlink_status(target, ec))) break;
      if (n > 1000) return errx::Error::New("no free conflict name for " + *osPath);
    }
    if (auto err = keepAsConflictCopy(rp, *osPath, target, localFile)) return err;
  }
  if (auto err = o_.DB->DeleteFileSystemItem(rp); err && !dbtools::IsNotFound(err)) return err;
  o_.Logger.Info("Conflict at", {User(o_), RP(rp)});
  if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUIStatusWarning)) {
    o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
  }
  auto [c, cancel] = contextx::WithCancel(ctx);
  errx::Error err = o_.CheckChangesQueue->Add(c, tools::StringQueueItem{std::string(tools::ParentRPath(rp))});
  cancel();
  return err;
}

}  // namespace detail
}  // namespace decision

// The executor's cloud-files side: placeholders from remote records,
// conversion of local items, in-sync marks, and the upload cycle.
#include <filesystem>
#include <optional>
#include <system_error>

#include "db/dbtools/dbtools.h"
#include "user/decision/executor.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace decision {

namespace fs = std::filesystem;

namespace detail {
namespace {

logx::Field User(const Opts& o) { return logx::Str("user", o.Sub); }
logx::Field RP(std::string_view rp) { return logx::Str("relative_path", rp); }

cfapi::Time ToCfTime(const api::Time& t) {
  return cfapi::Time(std::chrono::duration_cast<cfapi::Time::duration>(std::chrono::seconds(t.sec) +
                                                                        std::chrono::nanoseconds(t.nsec)));
}

cfapi::Bytes Identity(std::string_view rp) { return cfapi::Bytes(rp.begin(), rp.end()); }

// The size and write time of a file, to tell whether it changed meanwhile.
struct Snapshot {
  uintmax_t size = 0;
  fs::file_time_type mtime;
  bool operator==(const Snapshot&) const = default;
};

errx::Result<Snapshot> Snap(const std::string& osPath) {
  std::error_code ec;
  Snapshot s;
  s.size = fs::file_size(osPath, ec);
  if (!ec) s.mtime = fs::last_write_time(osPath, ec);
  if (ec) return errx::Error::New("stat " + osPath + ": " + ec.message());
  return s;
}

}  // namespace

errx::Result<cfapi::CfProtectedHandle> executor::openForCloudFiles(const std::string& osPath, bool dir) {
  cfapi::CfProtectedHandle h;
  auto flags = dir ? cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS
                   : cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS;
  if (cfapi::HRESULT hr = cfapi::CfOpenFileWithOplock(osPath, flags, h); hr != cfapi::kHrOk) {
    return cfapi::CfOpenFileWithOplockHResultToError(hr);
  }
  return h;
}

std::pair<bool, cfapi::CfFsMetadata> executor::folderChildToCfFSMetadata(const std::string& parent,
                                                                         const api::FolderChild& child) {
  const bool file = child.Type == api::kFile;
  cfapi::CfFsMetadata md;
  md.BasicInfo.CreationTime = ToCfTime(child.CreatedAt);
  md.BasicInfo.LastAccessTime = md.BasicInfo.LastWriteTime = md.BasicInfo.ChangeTime = ToCfTime(child.ModifiedAt);
  md.FileSize = static_cast<int64_t>(child.Size.value_or(0));
  uint32_t attrs = file ? 0 : cfapi::kAttrDirectory;
  bool pinned = false;
  if (o_.PathX->InHome(parent) && o_.AreHomeItemsPinnedByDefault && o_.AreHomeItemsPinnedByDefault()) {
    attrs |= cfapi::kAttrPinned;
    pinned = file && child.Size.value_or(0) != 0;
  } else {
    attrs |= cfapi::kAttrUnpinned;
  }
  if (parent == "/") attrs |= cfapi::kAttrReadonly;
  md.BasicInfo.FileAttributes = attrs;
  return {pinned, md};
}

errx::Result<bool> executor::createPlaceholder(const std::string& parent, const api::FolderChild& child,
                                               bool supersede) {
  auto base = o_.PathX->RPathToOsPath(parent);
  if (!base) return base.error();
  const std::string name = child.GetLocalName();
  const std::string rp = tools::JoinRPath(parent, name);
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  auto [pinned, md] = folderChildToCfFSMetadata(parent, child);
  const bool file = child.Type == api::kFile;

  std::vector<cfapi::CfPlaceholderCreateInfo> entries(1);
  auto& e = entries[0];
  e.RelativeFileName = name;
  e.FsMetadata = md;
  e.FileIdentity = Identity(rp);
  e.Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  if (!file) e.Flags |= cfapi::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  // Replacing in one step: if the new placeholder cannot be made, the
  // local file stays as it was.
  if (supersede) e.Flags |= cfapi::CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE;
  if (auto err = hook("create", rp)) return err;
  auto r = cfapi::CfCreatePlaceholders(*base, entries, cfapi::CF_CREATE_FLAG_NONE);
  if (r.Err) return r.Err;
  if (r.Processed != 1) return errx::Error::New("CfCreatePlaceholders has processed 0 entries instead of 1");
  if (e.Result != 0) return errx::Error::New("Error creating " + name + ": " + std::to_string(e.Result));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*osPath, ec))) {
    return errx::Error::New("BUG: CfCreatePlaceholders did not create the item " +
                            (ec ? ec.message() : std::string("file does not exist")));
  }
  if (pinned) {
    if (auto err = o_.Shell->UpdateOsUiStatus2(*osPath, shell::OsUIStatusNeedDownload)) {
      o_.Logger.Warn("Error setting item metadata", {RP(rp), User(o_), logx::Err(err)});
    }
  }
  if (file && md.FileSize == 0) {
    // Nothing to download: the empty file is complete at once.
    auto h = openForCloudFiles(*osPath, false);
    if (!h) {
      o_.Logger.Warn("Error opening file", {RP(rp), User(o_), logx::Err(h.error())});
    } else if (auto hr = cfapi::CfHydratePlaceholder(*h, 0, 0, cfapi::CF_HYDRATE_FLAG_NONE, false); !hr) {
      o_.Logger.Warn("Error hydrating empty file", {RP(rp), User(o_), logx::Err(hr.error())});
    }
  }
  return pinned;
}

PlaceholderResult executor::handleCreateOrUpdateLocalPlaceholder(const contextx::Context& ctx,
                                                                 const std::string& rp) {
  PlaceholderResult out;
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return {false, std::nullopt, osPath.error()};
  const std::string parent(tools::ParentRPath(rp));
  auto child = o_.Rfs->GetChild(rp);
  if (!child) return {false, std::nullopt, child.error()};
  if (child->GetLocalName() != tools::BaseRPath(rp)) {
    return {false, std::nullopt, errx::Error::New(rp + " not found")};
  }
  const bool remoteFile = child->Type == api::kFile;

  std::error_code ec;
  auto st = fs::symlink_status(*osPath, ec);
  bool supersede = false;
  if (!ec && fs::exists(st)) {
    if (!remoteFile) return {false, std::nullopt, {}};  // an existing folder is left alone
    if (fs::is_directory(st)) {
      // Only an empty folder gives way; anything in it is someone's work.
      fs::remove(*osPath, ec);
      if (ec) return {false, std::nullopt, errx::Error::New("remove " + *osPath + ": " + ec.message())};
    } else {
      if (auto err = checkNoUnsyncedChanges(rp, *osPath); err) {
        // Already the remote content: replacing it loses nothing.
        auto tag = api::FileETag(*osPath);
        if (!tag || !child->Etag || *tag != *child->Etag) return {false, std::nullopt, err};
      }
      supersede = true;
    }
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return {false, std::nullopt, errx::Error::New("stat " + *osPath + ": " + ec.message())};
  }

  auto pinned = createPlaceholder(parent, *child, supersede);
  if (!pinned) return {false, std::nullopt, pinned.error()};
  if (*pinned) {
    auto [c, cancel] = contextx::WithCancel(ctx);
    if (auto err = o_.HydrationChecks->Add(c, tools::StringQueueItem{rp})) {
      o_.Logger.Log(tools::IsContextError(err) ? logx::Level::Debug : logx::Level::Error,
                    "Error adding to hydrationChecksQueue", {User(o_), RP(rp), logx::Err(err)});
    }
    cancel();
  }
  out.pinned = *pinned;
  out.child = std::move(*child);
  return out;
}

errx::Error executor::convertToPlaceholder(const std::string& rp, bool dir, bool inSync) {
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  const bool inHome = o_.PathX->InHome(rp);
  auto attrs = windowsx::GetFileAttributesValue(*osPath);
  if (!attrs) return attrs.error();
  // Written back only when the read-only bit is to go: an unchanged write
  // would still count as a change of the item for watchers.
  if (*attrs & cfapi::kAttrReadonly) {
    if (auto err = windowsx::SetFileAttributesValue(*osPath, *attrs & ~cfapi::kAttrReadonly)) return err;
  }
  auto h = openForCloudFiles(*osPath, dir);
  if (!h) return h.error();
  auto info = cfapi::CfGetPlaceholderInfo(*h);
  errx::Error err;
  if (!info) {
    if (!info.error().Is(cfapi::ErrNotACloudFile())) return info.error();
    auto flags = cfapi::CF_CONVERT_FLAG_NONE;
    if (inSync) flags |= cfapi::CF_CONVERT_FLAG_MARK_IN_SYNC;
    if (!dir) flags |= cfapi::CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE;
    if (o_.PathX->IgnoreDecisionActionPath(rp)) flags |= cfapi::CF_CONVERT_FLAG_ALWAYS_FULL;
    err = hook("convert", rp);
    if (!err) err = cfapi::CfConvertToPlaceholder(*h, rp, flags);
  } else {
    err = hook("update", rp);
    if (!err) {
      err = cfapi::CfUpdatePlaceholders(*h, nullptr, Identity(rp), {},
                                        inSync ? cfapi::CF_UPDATE_FLAG_MARK_IN_SYNC : cfapi::CF_UPDATE_FLAG_CLEAR_IN_SYNC);
    }
  }
  if (err) return err;
  if (inHome && o_.AreHomeItemsPinnedByDefault && o_.AreHomeItemsPinnedByDefault()) {
    if (auto e = cfapi::CfSetPinState(*h, cfapi::CF_PIN_STATE_PINNED, cfapi::CF_SET_PIN_FLAG_NONE)) return e;
  }
  return {};
}

errx::Error executor::markInSync(const std::string& rp, bool dir) {
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  auto h = openForCloudFiles(*osPath, dir);
  if (!h) return h.error();
  return cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE);
}

errx::Result<bool> executor::keepSameContent(const std::string& rp, const std::string& osPath,
                                             const std::string& remoteEtag) {
  // Unreadable: the conflict path keeps it as it is.
  auto before = Snap(osPath);
  if (!before) return false;
  auto tag = api::FileETag(osPath);
  if (!tag || *tag != remoteEtag) return false;
  // The record as of the comparison: the confirmation below applies only if
  // discovery has not recorded a newer change meanwhile.
  auto rec = o_.DB->GetFileSystemItem(rp);
  if (!rec) return rec.error();
  if (hooks_.afterSameContent) hooks_.afterSameContent(rp);
  if (auto err = convertToPlaceholder(rp, false, true)) return err;
  // The mark covers whatever the file holds as it is set: a write since
  // the comparison must not pass for synchronised content.
  auto after = Snap(osPath);
  if (!after || !(*after == *before)) {
    if (auto err = convertToPlaceholder(rp, false, false)) {
      o_.Logger.Error("Error clearing in sync mark", {User(o_), RP(rp), logx::Err(err)});
    }
    return after ? errx::Error::New(rp + " changed while it was compared") : after.error();
  }
  userdb::FileSystemItemUpdate up;
  up.Etag = remoteEtag;
  up.Commited = vantry::fsync::CommitedYes;
  // Equal values are dropped by the store; values discovery changed since
  // count as a change and keep the record uncommitted.
  up.ModifiedAt = rec->ModifiedAt;
  up.Size = rec->Size;
  if (auto r = o_.DB->UpdateFileSystemItem(rp, up); !r) return r.error();
  return true;
}

errx::Error executor::fileUnchanged(const std::string& rp, const std::string& osPath) {
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(osPath);
    if (!h) {
      if (h.error().Is(cfapi::ErrNotExist())) return {};
      return h.error();
    }
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    if (info) {
      // The platform clears the in-sync mark when a program changes the
      // item; and content that is not all on disk was not written here.
      if (info->InSyncState == cfapi::CF_IN_SYNC_STATE_IN_SYNC) return {};
      auto fi = cfapi::GetFileInformationByHandle(*h);
      if (!fi) return fi.error();
      if (info->OnDiskDataSize < fi->FileSize) return {};
    } else if (!info.error().Is(cfapi::ErrNotACloudFile())) {
      return info.error();
    }
  }
  auto rec = o_.DB->GetFileSystemItem(rp);
  if (!rec) {
    if (dbtools::IsNotFound(rec.error())) return errx::Error::New(rp + " is not recorded yet");
    return rec.error();
  }
  if (rec->Commited != vantry::fsync::CommitedYes) return errx::Error::New(rp + " has changes not synchronised yet");
  auto tag = api::FileETag(osPath);
  if (!tag) return tag.error();
  if (*tag != rec->Etag) return errx::Error::New(rp + " has changes not synchronised yet");
  return {};
}

void executor::recordEarlyWrite(const std::string& rp, uint64_t size, const api::Time& modified) {
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return;
  // Still the size and write time it was made with (to the platform's 100 ns):
  // no program wrote to it, and anything recorded would equal the record.
  // The placeholder itself need not be opened and read.
  if (auto made = Snap(*osPath); made && made->size == size) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::file_clock::to_sys(made->mtime).time_since_epoch())
                           .count();
    const int64_t want = int64_t(modified.sec) * 1000000000 + int64_t(modified.nsec);
    if (ns >= 0 && want >= 0 && ns / 100 == want / 100) return;
  }
  {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(*osPath);
    if (!h) return;
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    if (!info || info->InSyncState == cfapi::CF_IN_SYNC_STATE_IN_SYNC) return;
  }
  auto now = Snap(*osPath);
  if (!now) return;
  userdb::FileSystemItemUpdate up;
  up.Size = now->size;
  up.ModifiedAt = std::chrono::file_clock::to_sys(now->mtime);
  if (auto r = o_.DB->UpdateFileSystemItem(rp, up); !r) {
    o_.Logger.Error("Error recording a local change", {User(o_), RP(rp), logx::Err(r.error())});
    return;
  }
  o_.Logger.Info("Local change recorded", {User(o_), RP(rp)});
}

errx::Error executor::checkNoUnsyncedChanges(const std::string& rp, const std::string& osPath) {
  std::error_code ec;
  auto st = fs::symlink_status(osPath, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? errx::Error{} : errx::Error::New(ec.message());
  if (fs::is_regular_file(st)) return fileUnchanged(rp, osPath);
  if (!fs::is_directory(st)) return {};
  fs::recursive_directory_iterator it(osPath, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string rel = fs::relative(entry.path(), osPath, ec).generic_string();
    if (ec) break;
    const std::string erp = rp + "/" + rel;
    if (o_.PathX->IgnoreDecisionActionPath(erp)) continue;  // our own desktop.ini files
    auto est = entry.symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(est)) {
      if (auto err = fileUnchanged(erp, entry.path().string())) return err;
    } else if (fs::is_directory(est)) {
      auto rec = o_.DB->GetFileSystemItem(erp);
      if (!rec) {
        if (dbtools::IsNotFound(rec.error())) return errx::Error::New(erp + " is not recorded yet");
        return rec.error();
      }
      if (rec->Commited != vantry::fsync::CommitedYes) return errx::Error::New(erp + " has changes not synchronised yet");
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return errx::Error::New("walk " + osPath + ": " + ec.message());
  return {};
}

bool executor::ownPlaceholderInSync(const std::string& rp, const std::string& osPath) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(osPath);
  if (!h) return false;
  auto info = cfapi::CfGetPlaceholderInfo(*h);
  return info && info->InSyncState == cfapi::CF_IN_SYNC_STATE_IN_SYNC && info->FileIdentity == Identity(rp);
}

errx::Result<bool> executor::dataNotAllHere(const std::string& osPath) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(osPath);
  if (!h) return h.error();
  auto info = cfapi::CfGetPlaceholderInfo(*h);
  if (!info) {
    if (info.error().Is(cfapi::ErrNotACloudFile())) return false;
    return info.error();
  }
  auto fi = cfapi::GetFileInformationByHandle(*h);
  if (!fi) return fi.error();
  return info->OnDiskDataSize < fi->FileSize;
}

errx::Error executor::keepAsConflictCopy(const std::string& rp, const std::string& osPath, const std::string& target,
                                         bool file) {
  std::error_code ec;
  bool copy = false;
  if (file) {
    // A placeholder keeps its link to the remote item when renamed, so its
    // bytes go to a new ordinary file instead.
    auto partial = dataNotAllHere(osPath);
    if (!partial) return partial.error();
    copy = !*partial;
  }
  if (!copy) {
    // The platform raises its rename notice for a placeholder: the session
    // must know this rename for its own, or it carries it to the service
    // as a user's move.
    std::optional<std::string> from, to;
    if (auto t = o_.PathX->OsPathToRPath(target)) {
      from = rp;
      to = std::move(*t);
      if (o_.OwnRename) o_.OwnRename(*from, *to);
    }
    fs::rename(osPath, target, ec);
    if (ec) {
      if (to && o_.OwnRenameFailed) o_.OwnRenameFailed(*from, *to);
      return errx::Error::New("rename " + osPath + " to " + target + ": " + ec.message());
    }
    return {};
  }
  auto mtime = fs::last_write_time(osPath, ec);
  if (!ec) fs::copy_file(osPath, target, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return errx::Error::New("copy " + osPath + " to " + target + ": " + ec.message());
  }
  fs::last_write_time(target, mtime, ec);
  fs::remove(osPath, ec);
  if (ec) return errx::Error::New("remove " + osPath + ": " + ec.message());
  return {};
}

void executor::HandleDecisionUploadLocal(const contextx::Context& ctx, const DecisionItem& item) {
  const vantry::fsync::Decision& d = item.Value();
  const auto& l = o_.Logger;
  const std::string flag = vantry::fsync::ToString(d.Flag);
  if (l.Enabled(logx::Level::Debug)) {
    l.Debug("Handling upload decision", {User(o_), RP(d.RelativePath), logx::Str("decision", flag),
                                         logx::Json("why", d.Why.ToJSONString())});
  }
  auto [c, cancel] = contextx::WithCancel(ctx);
  struct Cancel {
    contextx::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};

  auto check = o_.SyncProvider->CheckDecision(tools::ContextCanceller(c), d);
  if (check.err) {
    if (!c.IsDone()) logFailure(kCantCheck, d, tools::FromEngineError(check.err));
    retry(ctx, item, true);
    return;
  }
  if (!check.ok) {
    l.Debug("Decision is not valid anymore", {User(o_), RP(d.RelativePath), logx::Str("decision", flag)});
    forgetFailures(item);
    settle(c, d, false);
    return;
  }
  if (auto err = upload(c, d.RelativePath)) {
    if (!c.IsDone()) {
      l.Debug("Error handling decision retrying once", {User(o_), RP(d.RelativePath), logx::Str("decision", flag),
                                                        logx::Err(err)});
    }
    retry(ctx, item, true);
    return;
  }
  forgetFailures(item);
  settle(c, d, true);
}

errx::Result<bool> executor::dataGoneRemotely(const contextx::Context& ctx, const std::string& rp,
                                               const std::string& osPath) {
  auto partial = dataNotAllHere(osPath);
  if (!partial || !*partial) return partial;
  auto held = onTheService(ctx, rp);
  if (!held) return held.error();
  return !*held;
}

errx::Error executor::upload(const contextx::Context& ctx, const std::string& rp) {
  auto osPath = o_.PathX->RPathToOsPath(rp);
  if (!osPath) return osPath.error();
  if (auto err = convertToPlaceholder(rp, false, false)) return err;
  auto errorMarker = [&] {
    if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUIStatusError, 100, 100)) {
      o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
    }
  };
  // The record as the upload starts: the confirmation below applies only if
  // discovery has not recorded a newer change meanwhile.
  auto rec = o_.DB->GetFileSystemItem(rp);
  if (!rec) return rec.error();

  std::string etag;
  const bool ignored = o_.PathX->IgnoreDecisionActionPath(rp);
  if (!ignored) {
    auto gone = dataGoneRemotely(ctx, rp, *osPath);
    if (!gone) return gone.error();
    // Nothing to send, and asking for the data again would fail forever: the
    // placeholder follows the remote deletion (its content is wherever the
    // service put it, its trash for one).
    if (*gone) return handleDecisionDeleteLocal(ctx, rp);
    if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUiStatusNeedUpload)) {
      o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
    }
    auto before = Snap(*osPath);
    if (!before) return before.error();
    auto file = api::OpenFile(*osPath);
    if (!file) return file.error();
    const uint64_t size = before->size;
    auto tag = o_.Api->UploadFile(ctx, rp, **file, [this, rp, size](uint64_t sent) {
      if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUIStatusTransfering, sent, size)) {
        o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
      }
    });
    file->reset();
    if (!tag) {
      errorMarker();
      return tag.error();
    }
    if (hooks_.afterUpload) hooks_.afterUpload(rp);
    auto after = Snap(*osPath);
    if (!after || !(*after == *before)) {
      // Read while being written: the service holds what was read, under
      // this tag, and the file goes up again as it is now.
      // Its folder is checked again so that the engine takes a decision
      // against that tag.
      userdb::FileSystemItemUpdate up;
      up.Etag = *tag;
      (void)o_.DB->UpdateFileSystemItem(rp, up);
      auto [c, cancel] = contextx::WithCancel(ctx);
      (void)o_.CheckChangesQueue->Add(c, tools::StringQueueItem{std::string(tools::ParentRPath(rp))});
      cancel();
      errorMarker();
      return after ? errx::Error::New(rp + " changed while it was uploaded") : after.error();
    }
    etag = std::move(*tag);
  }

  userdb::FileSystemItemUpdate up;
  up.Etag = etag;
  up.Commited = vantry::fsync::CommitedYes;
  // Equal values are dropped by the store; values discovery changed since
  // count as a change and keep the record uncommitted.
  up.ModifiedAt = rec->ModifiedAt;
  up.Size = rec->Size;
  if (auto r = o_.DB->UpdateFileSystemItem(rp, up); !r) {
    errorMarker();
    return r.error();
  }
  if (auto err = markInSync(rp, false)) {
    o_.Logger.Error("Error marking item in sync", {User(o_), RP(rp), logx::Err(err)});
  }
  if (auto err = o_.Shell->UpdateOsUiStatus(rp, shell::OsUiStatusOk)) {
    o_.Logger.Error("Error setting item metadata", {User(o_), RP(rp), logx::Err(err)});
  }
  if (!ignored) o_.Logger.Info("File uploaded", {User(o_), RP(rp)});
  return {};
}

}  // namespace detail
}  // namespace decision

// Discovery's tasks: the watcher reader, the event loop that applies
// batches of events to the item store, the rescanner that walks the tree
// again after the watcher lost changes, and the supervisor that stops them.
#include <algorithm>

#include "user/discover/internal.h"

namespace discover {

namespace fsync = ::vantry::fsync;
using windowsx::NotifyOp;

// ---- small helpers ----

bool Within(std::string_view path, std::string_view dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return true;
  return path[dir.size()] == '/' || path[dir.size()] == '\\';
}

diskItem FromEntry(const windowsx::DirEntry& e) {
  diskItem d;
  switch (e.kind) {
    case windowsx::DirEntry::Dir:
      d.kind = diskItem::Dir;
      break;
    case windowsx::DirEntry::File:
      d.kind = diskItem::File;
      d.size = e.size;
      d.mtime = std::chrono::time_point_cast<WallTime::duration>(e.modified);
      break;
    default:
      d.kind = diskItem::Other;
  }
  return d;
}

errx::Result<diskItem> StatItem(const std::string& osPath) {
  auto e = windowsx::StatEntry(osPath);
  if (e) return FromEntry(*e);
  if (e.error().Is(windowsx::ErrFileNotFound())) return diskItem{};
  return e.error();
}

// ---- the pause gate ----

// A Select case that fires when pred holds, running it under the gate's lock.
template <class Pred>
struct gate::when {
  gate& g;
  Pred pred;
  bool Try() {
    std::lock_guard<std::mutex> l(g.mu_);
    return pred();
  }
  void Register(syncx::Waiter* w) {
    std::lock_guard<std::mutex> l(g.mu_);
    g.waiters_.Add(w);
  }
  void Unregister(syncx::Waiter* w, bool) {
    std::lock_guard<std::mutex> l(g.mu_);
    g.waiters_.Remove(w);
  }
};

errx::Error gate::Enter(const contextx::Context& ctx) {
  auto c = when<std::function<bool()>>{*this, [this] {
                                          if (pauses_ > 0) return false;
                                          ++active_;
                                          return true;
                                        }};
  if (syncx::Select(c, syncx::OnEvent(ctx.Done())) == 1) return ctx.Err();
  return {};
}

void gate::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (--active_ == 0) waiters_.WakeAll();
}

errx::Error gate::Pause(const contextx::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++pauses_;
  }
  auto c = when<std::function<bool()>>{*this, [this] { return active_ == 0; }};
  if (syncx::Select(c, syncx::OnEvent(ctx.Done())) == 0) return {};
  Start();
  return ctx.Err();
}

void gate::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (pauses_ > 0 && --pauses_ == 0) waiters_.WakeAll();
}

// ---- the handle ----

handle::handle(const contextx::Context& ctx, Opts opts, std::unique_ptr<windowsx::Watcher> watcher)
    : ctx_(ctx),
      opts_(std::move(opts)),
      l_(opts_.Logger),
      clock_(opts_.Clock ? *opts_.Clock : syncx::RealClock()),
      watcher_(std::move(watcher)) {
  std::tie(queueCtx_, cancelQueue_) = contextx::WithCancel(ctx_);
  eventQueue_ = std::make_unique<EventQueue>(queueCtx_, queuex::Options{kEventDelay, false}, clock_);
}

errx::Error handle::Pause(const contextx::Context& ctx) { return gate_.Pause(ctx); }

errx::Error handle::Start(const contextx::Context&) {
  gate_.Start();
  return {};
}

void handle::Run(syncx::WaitGroup& wg) {
  // A failure to watch the root is not reported: the walks still keep the
  // store in step.
  (void)watcher_->Add(opts_.PathX->GetUserPath());
  auto self = shared_from_this();
  syncx::Go(tasks_, [self] { self->readWatcher(); });
  syncx::Go(tasks_, [self] { self->runEventLoop(); });
  syncx::Go(tasks_, [self] { self->rescanLoop(); });
  syncx::Go(wg, [self] { self->supervise(); });
}

void handle::supervise() {
  l_.Info("Starting fs watcher", {user()});
  ctx_.Done().Wait();
  // The watcher's task may be waiting to hand over an event: keep taking
  // them while it closes.
  std::thread closer([this] { (void)watcher_->Close(); });
  for (bool events = true, errors = true; events || errors;) {
    std::optional<windowsx::FSEvent> ev;
    std::optional<errx::Error> err;
    if (events && errors) {
      if (syncx::Select(syncx::Recv(watcher_->Events, ev), syncx::Recv(watcher_->Errors, err)) == 0) {
        events = ev.has_value();
      } else {
        errors = err.has_value();
      }
    } else if (events) {
      events = watcher_->Events.Recv().has_value();
    } else {
      errors = watcher_->Errors.Recv().has_value();
    }
  }
  closer.join();
  cancelQueue_();
  tasks_.Wait();
  l_.Info("Stopping fs watcher", {user()});
}

void handle::readWatcher() {
  for (;;) {
    std::optional<windowsx::FSEvent> ev;
    std::optional<errx::Error> err;
    int i = syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::Recv(watcher_->Errors, err),
                          syncx::Recv(watcher_->Events, ev));
    if (i == 0) return;
    if (i == 1) {
      if (!err) return;  // closed
      l_.Error("Error watching fs", {user(), logx::Err(*err)});
      // Changes were lost: the tree is walked again once the burst is over.
      (void)rescan_.TrySend(1);
      continue;
    }
    if (!ev) return;  // closed
    eventItem item{windowsx::String(ev->Op) + "|" + ev->Name, *ev};
    if (auto e = eventQueue_->Add(ctx_, std::move(item)); e && !ctx_.IsDone()) {
      l_.Error("Error adding event to queue", {user(), logx::Str("os_path", ev->Name), logx::Err(e)});
    } else if (opts_.Trace) {
      opts_.Trace("queued", *ev);
    }
  }
}

void handle::runEventLoop() {
  for (;;) {
    try {
      eventLoop();
      break;
    } catch (const std::exception& e) {
      l_.Error("Fs event worker crashed! Restarting", {user(), logx::Str("error", e.what())});
    } catch (...) {
      l_.Error("Fs event worker Restarting", {user()});
    }
    if (ctx_.IsDone()) break;
  }
  cancelQueue_();
}

void handle::eventLoop() {
  for (;;) {
    std::optional<eventItem> it;
    if (syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::Recv(eventQueue_->Queue(), it)) == 0) return;
    if (it) handleFsEvent(it->ev);
  }
}

void handle::handleFsEvent(const windowsx::FSEvent& first) {
  std::vector<windowsx::FSEvent> batch{first};
  inBatch_ = 1;
  struct done {
    std::atomic<size_t>& n;
    ~done() { n = 0; }
  } done{inBatch_};
  auto timer = std::make_unique<syncx::Timer>(clock_, kEventDelay);
  if (opts_.Trace) opts_.Trace("batched", first);
  for (;;) {
    std::optional<eventItem> next;
    int i = syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::OnEvent(timer->C()),
                          syncx::Recv(eventQueue_->Queue(), next));
    if (i == 0) return;
    if (i == 1) break;
    if (!next) continue;
    if (next->ev.Op == NotifyOp::Remove) {
      // A removed folder's removal covers the earlier ones below it.
      timer->Stop();
      std::erase_if(batch, [&](const windowsx::FSEvent& e) {
        return e.Op == NotifyOp::Remove && Within(e.Name, next->ev.Name);
      });
      timer = std::make_unique<syncx::Timer>(clock_, kEventDelay);
    }
    batch.push_back(std::move(next->ev));
    inBatch_ = batch.size();
    if (opts_.Trace) opts_.Trace("batched", batch.back());
  }

  if (auto err = opts_.Lfs->Lock(ctx_)) {
    l_.Debug("Canceling lfs lock", {user(), logx::Err(err)});
    return;
  }
  struct unlock {
    localfs::LocalFS& l;
    ~unlock() { l.Unlock(); }
  } unlock{*opts_.Lfs};
  for (const auto& e : batch) {
    if (ctx_.IsDone()) return;
    handleEvent(e);
    if (opts_.Trace) opts_.Trace("applied", e);
  }
}

void handle::handleEvent(const windowsx::FSEvent& e) {
  auto rp = opts_.PathX->OsPathToRPath(e.Name);
  if (!rp || rp->empty()) return;  // outside the folder, a name it refuses, or the root itself
  const std::string& rPath = *rp;
  if (renaming(rPath)) {
    // The rename handling is moving this item: the event waits for it.
    eventItem again{windowsx::String(e.Op) + "|" + e.Name, e};
    (void)eventQueue_->Add(ctx_, std::move(again));
    return;
  }
  outcome o;
  {
    activity a(gate_);
    if (a.Enter(ctx_)) return;
    if (windowsx::Has(e.Op, NotifyOp::Create)) {
      o = handleCreate(rPath, e.Name);
    } else if (windowsx::Has(e.Op, NotifyOp::Write)) {
      o = handleWrite(rPath, e.Name);
    } else if (windowsx::Has(e.Op, NotifyOp::Remove)) {
      o = handleRemove(rPath, e.Name, false);
    } else if (windowsx::Has(e.Op, NotifyOp::Rename)) {
      o = handleRemove(rPath, e.Name, true);
    } else {
      o.check = std::string(tools::ParentRPath(rPath));
    }
  }
  if (o.walk) {
    if (auto err = Walk(ctx_, rPath); err && !ctx_.IsDone()) {
      l_.Error("Error walking the modified directory",
               {user(), logx::Str("relative_path", rPath), logx::Err(err)});
    }
  }
  if (!o.check.empty() && !opts_.PathX->IgnoreDecisionActionPath(rPath)) queueCheck(o.check);
}

// The item a creation or a write is about, when there is one to record: an
// item gone (or unreadable) hands its own path on, as a folder would be; a
// link, device, pipe or socket is left alone.
std::optional<diskItem> handle::statForEvent(const std::string& rPath, const std::string& osPath,
                                             const char* failure, outcome& o) {
  o.check = std::string(tools::ParentRPath(rPath));
  auto d = StatItem(osPath);
  if (!d) {
    l_.Error(failure, {user(), logx::Str("relative_path", rPath), logx::Err(d.error())});
    o.check = rPath;
    return std::nullopt;
  }
  if (d->kind == diskItem::Absent) o.check = rPath;
  if (d->kind == diskItem::Absent || d->kind == diskItem::Other) return std::nullopt;
  return *d;
}

// A new item gets its record; a folder is walked. Its parent is checked,
// since only a check of the parent decides about the item itself.
handle::outcome handle::handleCreate(const std::string& rPath, const std::string& osPath) {
  const logx::Field rp = logx::Str("relative_path", rPath);
  l_.Debug("CreateEvent", {user(), rp});
  outcome o;
  auto d = statForEvent(rPath, osPath, "Error stating new file", o);
  if (!d) return o;
  auto rec = opts_.DB->GetFileSystemItem(rPath);
  if (!rec) {
    if (!dbtools::IsNotFound(rec.error())) return o;
    if (auto err = createRecord(rPath, *d)) {
      // The executor recorded its placeholder meanwhile: its record stands.
      if (dbtools::IsErrorString(err, dbtools::kItemAlreadyCreated)) return o;
      l_.Error("Error storing new file status in db", {user(), rp, logx::Err(err)});
      return o;
    }
    o.walk = d->kind == diskItem::Dir;
    return o;
  }
  // Already known: another item may have taken its name (a program saving
  // by renaming a new copy over it), so the record follows the disk.
  const bool dir = d->kind == diskItem::Dir;
  userdb::FileSystemItemUpdate up;
  if (rec->Dir != dir) up.Dir = dir;
  if (!dir && (rec->Size != d->size || !rec->IsSameModifiedAt(d->mtime))) {
    up.Size = d->size;
    up.ModifiedAt = d->mtime;
  }
  if (up.Dir || up.Size) {
    if (auto r = opts_.DB->UpdateFileSystemItem(rPath, up); !r) {
      l_.Error("Error updating db item", {user(), rp, logx::Err(r.error())});
    }
  } else if (rec->Commited == fsync::CommitedYes) {
    // A synchronised item as recorded (a placeholder this session just
    // made): the engine would find nothing to do.
    o.check.clear();
  }
  return o;
}

handle::outcome handle::handleWrite(const std::string& rPath, const std::string& osPath) {
  const logx::Field rp = logx::Str("relative_path", rPath);
  l_.Debug("WriteEvent", {user(), rp});
  outcome o;
  auto d = statForEvent(rPath, osPath, "Error stating file", o);
  if (!d) return o;
  userdb::FileSystemItemUpdate up;
  up.ModifiedAt = d->mtime;
  up.Size = d->size;
  bool unchanged = false;
  if (auto r = opts_.DB->UpdateFileSystemItem(rPath, up); !r) {
    if (dbtools::IsNotFound(r.error())) {
      if (auto err = createRecord(rPath, *d)) {
        l_.Error("Error creating file system item", {user(), rp, logx::Err(err)});
      }
    } else {
      l_.Error("Error updating db item", {user(), rp, logx::Err(r.error())});
    }
  } else {
    // A new size or time always leaves the record uncommitted, so one still
    // committed saw no change the engine looks at: an attribute, a pin or
    // the session's own in-sync mark after an upload.
    unchanged = r->Commited == fsync::CommitedYes;
  }
  if (d->kind == diskItem::Dir) {
    o.walk = true;
    o.check = rPath;
    return o;
  }
  // A pin or unpin is such a change too: the hydration check still looks.
  queueHydrationCheck(rPath);
  if (unchanged) o.check.clear();
  return o;
}

// A removal, or the old name of a rename seen on disk (a rename the rename
// handling carries out finds the record already moved).
handle::outcome handle::handleRemove(const std::string& rPath, const std::string& osPath, bool rename) {
  const logx::Field rp = logx::Str("relative_path", rPath);
  l_.Debug(rename ? "RenameEvent" : "RemoveEvent", {user(), rp});
  outcome o;
  o.check = std::string(tools::ParentRPath(rPath));
  auto d = StatItem(osPath);
  if (!d) {
    l_.Error("Error stating item", {user(), rp, logx::Err(d.error())});
    return o;
  }
  if (d->kind != diskItem::Absent) return o;
  userdb::FileSystemItemUpdate up;
  up.Commited = fsync::CommitedAwaitingRemoteDeletion;
  if (auto r = opts_.DB->UpdateFileSystemItem(rPath, up); r) {
    l_.Debug("Marking item as Awaiting Remote Deletion", {user(), rp});
  } else if (!dbtools::IsNotFound(r.error())) {
    l_.Error("Error marking as awaiting remote deletion", {user(), rp, logx::Err(r.error())});
  }
  if (!rename) (void)watcher_->Remove(osPath);
  return o;
}

void handle::rescanLoop() {
  for (;;) {
    std::optional<char> sig;
    if (syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::Recv(rescan_, sig)) == 0) return;
    // Let the burst end; what is lost meanwhile is covered by this walk.
    if (contextx::Sleep(ctx_, kRescanDelay, clock_)) return;
    (void)rescan_.TryRecv(sig);
    l_.Info("Walking the local filesystem again after lost changes", {user()});
    errx::Error err = Walk(ctx_, "/");
    if (ctx_.IsDone()) return;
    if (err) {
      l_.Error("Error walking after lost changes", {user(), logx::Err(err)});
      if (contextx::Sleep(ctx_, kRescanRetry, clock_)) return;
      (void)rescan_.TrySend(1);
      continue;
    }
    queueCheck("/");
  }
}

void handle::queueCheck(const std::string& rPath) {
  if (auto err = opts_.CheckChangesQueue->Add(ctx_, tools::StringQueueItem{rPath})) {
    l_.Debug("Error adding to check changes queue",
             {user(), logx::Str("relative_path", rPath), logx::Err(err)});
  }
}

void handle::queueHydrationCheck(const std::string& rPath) {
  if (auto err = opts_.HydrationChecks->Add(ctx_, tools::StringQueueItem{rPath})) {
    l_.Debug("Error adding to hydrationChecksQueue", {user(), logx::Str("relative_path", rPath), logx::Err(err)});
  }
}

errx::Error handle::createRecord(const std::string& rPath, const diskItem& d) {
  userdb::FileSystemItem it;
  it.Name = rPath == "/" ? std::string() : std::string(tools::BaseRPath(rPath));
  it.Dir = d.kind == diskItem::Dir;
  if (!it.Dir) {
    it.Size = d.size;
    it.SetModifiedAt(d.mtime);
  }
  it.Commited = rPath == "/" ? fsync::CommitedYes : fsync::CommitedNo;
  return opts_.DB->CreateFileSystemItem(rPath, it);
}

errx::Result<std::shared_ptr<Handle>> New(const contextx::Context& ctx, syncx::WaitGroup& wg, Opts opts) {
  auto w = windowsx::NewWatcher(opts.Watcher);
  if (!w) return w.error();
  auto h = std::make_shared<handle>(ctx, std::move(opts), std::move(*w));
  h->Run(wg);
  return std::shared_ptr<Handle>(h);
}

}  // namespace discover

#include "user/session.h"

#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "db/dbtools/lmdbfile.h"
#include "x/windowsx/sys/sys.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace user {
namespace {

using namespace std::chrono_literals;

constexpr syncx::Duration kInitRetry = 10s;
constexpr syncx::Duration kWatcherTick = 1s;
constexpr syncx::Duration kHydrationChecksDelay = 4s;
constexpr syncx::Duration kDecisionQueuesDelay = 1s;

// The remote tree cache as the engine's remote listing.
class remoteListing final : public fsync::RemoteFS {
 public:
  explicit remoteListing(std::shared_ptr<remotefs::Handle> rfs) : rfs_(std::move(rfs)) {}
  fsync::Error GetChildren(const std::string& relativePath, fsync::RemoteItems& out) override {
    auto items = rfs_->GetChildren(relativePath);
    if (!items) return tools::ToEngineError(items.error());
    for (auto& it : *items) out.push_back(std::move(it));
    return {};
  }

 private:
  std::shared_ptr<remotefs::Handle> rfs_;
};

Platform WithDefaults(Platform p) {
  if (!p.CoInitializeEx) p.CoInitializeEx = windowsx::CoInitializeEx;
  if (!p.CoUninitialize) p.CoUninitialize = windowsx::CoUninitialize;
  if (!p.UserStoragePath) p.UserStoragePath = config::GetUserStoragePath;
  if (!p.CreateUserCloudProvider) {
    p.CreateUserCloudProvider = [](std::string_view sub, std::string_view path) {
      return windowsx::CreateUserCloudProvider(sub, path);
    };
  }
  if (!p.RegisterSyncRoot) p.RegisterSyncRoot = windowsx::registerSyncRoot;
  if (!p.ConnectSyncRoot) p.ConnectSyncRoot = windowsx::connectSyncRoot;
  if (!p.SetRootAsIndexed) {
    p.SetRootAsIndexed = [](std::string_view path) { return windowsx::setRootAsIndexed(path); };
  }
  if (!p.DisconnectSyncRoot) p.DisconnectSyncRoot = windowsx::disconnectSyncRoot;
  return p;
}

Components WithDefaults(Components c) {
  Components d = DefaultComponents();
  if (!c.NewHydration) c.NewHydration = d.NewHydration;
  if (!c.NewDiscover) c.NewDiscover = d.NewDiscover;
  if (!c.NewExecutor) c.NewExecutor = d.NewExecutor;
  if (!c.NewDecisionWorker) c.NewDecisionWorker = d.NewDecisionWorker;
  if (!c.NewHydrationWorker) c.NewHydrationWorker = d.NewHydrationWorker;
  if (!c.NewUploadWorker) c.NewUploadWorker = d.NewUploadWorker;
  return c;
}

std::string Missing(const Components& c) {
  std::string out;
  auto add = [&](bool present, const char* name) {
    if (present) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(static_cast<bool>(c.NewHydration), "hydration policy");
  add(static_cast<bool>(c.NewDiscover), "local change discovery");
  add(static_cast<bool>(c.NewExecutor), "decision executor");
  add(static_cast<bool>(c.NewDecisionWorker), "decision workers");
  add(static_cast<bool>(c.NewHydrationWorker), "hydration workers");
  add(static_cast<bool>(c.NewUploadWorker), "upload workers");
  return out;
}

errx::Error FromException(const std::exception& e) { return errx::Error::New(e.what()); }

// A folder that held synced items and is now missing or holds none of them
// (a disk not mounted, a folder replaced by an empty one) must not read as
// the user deleting everything: the session refuses to sync it.
errx::Error CheckAccountFolder(userdb::DB& db, const std::string& path, bool existed) {
  auto root = db.GetFileSystemItem("/");
  if (!root) return {};
  bool synced = false, present = false;
  for (const auto& [name, child] : root->Children) {
    auto rec = db.GetFileSystemItem("/" + name);
    if (!rec || rec->Commited != fsync::CommitedYes) continue;
    synced = true;
    std::error_code ec;
    present = present || std::filesystem::exists(std::filesystem::path(path) / name, ec);
  }
  if (!synced) return {};
  if (!existed) return errx::Error::New("the account folder " + path + " is missing");
  if (!present) {
    return errx::Error::New("the account folder " + path +
                            " no longer holds the synced items: its disk may not be mounted, or it was replaced");
  }
  return {};
}

}  // namespace

handle::handle(const contextx::Context& c, logx::Logger log, std::string s, std::shared_ptr<config::UsersDB> users,
               std::function<bool()> pinned, notify::QueuePtr nq, Options opt)
    : own_(contextx::WithCancel(c)),
      ctx(own_.first),
      l(std::move(log)),
      notQueue(std::move(nq)),
      sub(std::move(s)),
      clock(opt.clock ? *opt.clock : syncx::RealClock()),
      usersDB_(std::move(users)),
      areHomeItemsPinnedByDefault_(std::move(pinned)),
      platform_(WithDefaults(std::move(opt.platform))),
      components_(WithDefaults(std::move(opt.components))),
      init_(std::make_shared<syncx::Chan<char>>(1)) {}

void handle::Run() {
  // The session's own context is released on every way out.
  struct release {
    const contextx::CancelFunc& cancel;
    ~release() { cancel(); }
  } released{own_.second};
  // Our tasks are operating-system threads already, so the start-up task
  // keeps its thread (and its COM apartment) for its whole life.
  const logx::Field user = logx::Str("user", sub);
  l.Info("Watching user", {user});
  windowsx::ComApartment com(windowsx::COINIT_APARTMENTTHREADED,
                             {platform_.CoInitializeEx, platform_.CoUninitialize});
  if (com.Err()) {
    l.Error("Error initialising ole", {user, logx::Err(com.Err())});
    return;
  }
  if (!startUp()) return;
  runMainLoop();
  stop();
}

errx::Result<std::string> handle::createUserStorage() {
  auto path = platform_.UserStoragePath(sub);
  if (!path) return path.error();
  std::error_code ec;
  folderExisted_ = std::filesystem::is_directory(*path, ec);
  std::filesystem::create_directories(*path, ec);
  if (ec) return errx::Error::New("mkdir " + *path + ": " + ec.message());
  if (auto err = platform_.CreateUserCloudProvider(sub, *path)) return err;
  return path;
}

bool handle::startUp() {
  const logx::Field user = logx::Str("user", sub);
  auto path = createUserStorage();
  if (!path) {
    l.Error("Error creating user storage", {user, logx::Err(path.error())});
    return false;
  }
  userPath = *path;

  if (notQueue) notQueue->Send(ctx, notify::Item{sub, notify::SyncStatus{notify::SyncStatusMigratingDB, 0, 0}});

  auto db = platform_.OpenStore ? platform_.OpenStore(sub, userPath)
                                : userdb::NewUserDB(sub, userPath, userdb::Options{.log = l});
  if (!db) {
    l.Error("Error opening database", {user, logx::Err(db.error())});
    // Only this account stops: the others go on, and the interface shows why.
    if (notQueue) {
      notQueue->Send(ctx, notify::Item{sub, notify::SyncError{"the item store cannot be opened: " + db.error().Text()}});
    }
    return false;
  }
  udb = *db;
  if (auto err = CheckAccountFolder(*udb, userPath, folderExisted_)) {
    l.Error("Error the account folder cannot be synced", {user, logx::Err(err)});
    if (notQueue) notQueue->Send(ctx, notify::Item{sub, notify::SyncError{err.Text()}});
    udb->Close();
    return false;
  }

  auth::ProviderOptions tokenOpts;
  tokenOpts.clock = &clock;
  std::shared_ptr<auth::TokenProvider> tokens = auth::NewTokenProvider(usersDB_, sub, notQueue, tokenOpts);
  api = api::New([tokens](const contextx::Context& c, bool force) { return tokens->RequestAccessToken(c, force); });

  ctxGrp_ = contextx::NewContextGroup(ctx);
  checkChangesQueue_ = queuex::NewQueue<tools::StringQueueItem>(ctxGrp_->WithCancel(), {}, clock);

  remotefs::Options rfsOpts;
  rfsOpts.clock = &clock;
  rfs = remotefs::New(
      ctxGrp_->WithCancel(), childWg, api, checkChangesQueue_.get(), l,
      [nq = notQueue, s = sub, work = work_](uint64_t cur, uint64_t total) {
        if (nq) {
          nq->Send(notify::Item{s, work->Progress(notify::SyncStatusBuildingCache, static_cast<int64_t>(cur),
                                                  static_cast<int64_t>(total))});
        }
      },
      sub, userPath, rfsOpts);

  pathx = pathx::New(l, rfs, userPath, sub);
  shell::Options shellOpts;
  shellOpts.clock = &clock;
  shell = shell::New(ctxGrp_->WithCancel(), childWg, l, pathx, sub, shellOpts);
  pathx->SetShell(shell);

  hydration = components_.NewHydration(hydration::Deps{l, shell, pathx, sub, udb});

  decisionQueue = decision_storage::New(
      ctxGrp_->WithCancel(), l, sub,
      [nq = notQueue, s = sub, work = work_](int64_t n) {
        n += work->Count();
        if (nq) nq->Send(notify::Item{s, notify::SyncStatus{notify::SyncStatusRemainingItems, n, n}});
      },
      decision_storage::Options{&clock});

  if (auto err = platform_.RegisterSyncRoot(userPath)) {
    l.Error("Error registering sync root", {user, logx::Err(err)});
    abandon(false);
    return false;
  }
  auto k = platform_.ConnectSyncRoot(userPath, Callbacks());
  if (!k) {
    l.Error("Error connecting sync root", {user, logx::Err(k.error())});
    abandon(false);
    return false;
  }
  key = *k;
  // Search is a convenience: a disabled or missing search service must not
  // keep the account from syncing.
  if (auto err = platform_.SetRootAsIndexed(userPath)) {
    l.Warn("Error setting root as indexed", {user, logx::Err(err)});
  }

  hydrationChecks_ =
      queuex::NewQueue<tools::StringQueueItem>(ctxGrp_->WithCancel(), {kHydrationChecksDelay, false}, clock);
  localFS_ = localfs::New(ctxGrp_->WithCancel(), udb, l, pathx, sub);
  // The engine lives inside this record, so its callback may point back at it.
  syncProvider_ = fsync::NewProvider(
      localFS_, std::make_shared<remoteListing>(rfs),
      [this](const fsync::Canceller& c, const fsync::Decision& d) { return TakeDecision(c, d); },
      fsync::Options{true, true});

  discover::Opts dopts;
  dopts.DB = udb;
  dopts.Lfs = localFS_;
  dopts.Logger = l;
  dopts.PathX = pathx;
  dopts.Sub = sub;
  dopts.HydrationChecks = hydrationChecks_;
  dopts.CheckChangesQueue = checkChangesQueue_;
  dopts.SyncProvider = syncProvider_;
  dopts.Shell = shell;
  dopts.Status = [nq = notQueue, s = sub, work = work_](uint64_t cur, uint64_t total) {
    if (nq) {
      nq->Send(notify::Item{s, work->Progress(notify::SyncStatusCheckingChanges, static_cast<int64_t>(cur),
                                              static_cast<int64_t>(total))});
    }
  };
  dopts.Clock = &clock;
  dopts.Renaming = [this](std::string_view rp) { return renames.Covers(rp); };
  auto disc = components_.NewDiscover(ctxGrp_->WithCancel(), childWg, std::move(dopts));
  if (!disc) {
    l.Error("Error starting discover module", {user, logx::Err(disc.error())});
    abandon(true);
    return false;
  }
  discover = *disc;
  {
    std::lock_guard<std::mutex> lk(work_->mu);
    work_->checks = checkChangesQueue_;
    work_->hydrationChecks = hydrationChecks_;
    work_->discover = discover;
    work_->decisions = decisionQueue;
  }

  localDecisionQueue_ =
      queuex::NewQueue<decision::DecisionItem>(ctxGrp_->WithCancel(), {kDecisionQueuesDelay, false}, clock);
  uploadQueue_ = queuex::NewQueue<decision::DecisionItem>(ctxGrp_->WithCancel(), {kDecisionQueuesDelay, false}, clock);

  decision::Opts eopts;
  eopts.Logger = l;
  eopts.Sub = sub;
  eopts.AreHomeItemsPinnedByDefault = areHomeItemsPinnedByDefault_;
  eopts.CancelDownload = [this](const std::string& osPath) { CancelDownload(osPath); };
  eopts.OwnRename = [this](const std::string& from, const std::string& to) { renames.BeginOwn(from, to); };
  eopts.OwnRenameFailed = [this](const std::string& from, const std::string& to) { renames.TakeUndo(from, to); };
  eopts.Api = api;
  eopts.PathX = pathx;
  eopts.Rfs = rfs;
  eopts.Shell = shell;
  eopts.DB = udb;
  eopts.SyncProvider = syncProvider_;
  eopts.CheckChangesQueue = checkChangesQueue_;
  eopts.DecisionQueue = decisionQueue;
  eopts.HydrationChecks = hydrationChecks_;
  eopts.LocalDecisionQueue = localDecisionQueue_;
  eopts.UploadQueue = uploadQueue_;
  eopts.Clock = &clock;
  executor_ = components_.NewExecutor(std::move(eopts));

  components_.NewDecisionWorker(ctxGrp_->WithCancel(), childWg, l, executor_, localDecisionQueue_, sub);
  components_.NewHydrationWorker(ctxGrp_->WithCancel(), childWg, l, hydration, hydrationChecks_, udb, sub, &clock);
  components_.NewUploadWorker(ctxGrp_->WithCancel(), childWg, l, executor_, uploadQueue_, sub);

  l.Info("Starting decision watcher", {user});
  syncx::Go(childWg, [self = shared_from_this()] { self->runDecisionWatcher(); });

  (void)init_->TrySend(1);
  sessionReady = true;
  return true;
}

// Everything already started stops before the store closes under it.
void handle::abandon(bool disconnect) {
  if (ctxGrp_) ctxGrp_->Cancel();
  childWg.Wait();
  if (disconnect && key) {
    platform_.DisconnectSyncRoot(*key, l, sub);
    key.reset();
  }
  if (udb) udb->Close();
}

void handle::stop() {
  ctxGrp_->Cancel();
  childWg.Wait();
  if (initRetry_) initRetry_->Stop();
  if (key) {
    platform_.DisconnectSyncRoot(*key, l, sub);
    key.reset();
  }
  udb->Close();
  l.Info("Stopping watching user", {logx::Str("user", sub)});
}

// A fault inside the loop is caught here and the loop runs again, on this
// same task, so the session keeps its thread, its COM apartment and its
// place in the supervisor's count, and always goes through the stop steps.
void handle::runMainLoop() {
  for (;;) {
    try {
      mainLoop();
      return;
    } catch (const std::exception& e) {
      l.Error("User watcher crashed! Restarting", {logx::Str("user", sub), logx::Err(FromException(e))});
    } catch (...) {
      l.Error("User watcher crashed! Restarting", {logx::Str("user", sub)});
    }
    // A fault during the initial sync counts as its failure: tried again later.
    if (initializing_) {
      initializing_ = false;
      scheduleInitRetry();
    }
    if (ctx.IsDone()) return;
  }
}

void handle::mainLoop() {
  for (;;) {
    std::optional<char> token;
    std::optional<tools::StringQueueItem> item;
    int i = syncx::Select(syncx::OnEvent(ctx.Done()), syncx::Recv(*init_, token),
                          syncx::Recv(checkChangesQueue_->Queue(), item));
    if (i == 0) return;
    if (i == 1) {
      initializing_ = true;
      errx::Error err = initSync();
      initializing_ = false;
      if (err) continue;
      work_->initPending = false;
      auto [c, cancel] = contextx::WithCancel(ctx);
      (void)checkChangesQueue_->Add(c, tools::StringQueueItem{"/"});
      cancel();
      continue;
    }
    if (item) checkChanges(*item);
  }
}

// The token comes back 10 s later; the loop meanwhile goes on checking the
// paths the components report.
void handle::scheduleInitRetry() {
  if (initRetry_) initRetry_->Stop();
  initRetry_ = clock.AfterFunc(kInitRetry, [init = init_] { (void)init->TrySend(1); });
}

errx::Error handle::initSync() {
  const logx::Field user = logx::Str("user", sub);
  auto [c, cancel] = contextx::WithCancel(ctx);
  l.Info("Starting walking the local filesystem to update db data", {user});
  errx::Error err = discover->Walk(c, "/");
  if (!err) {
    l.Info("Doing initial sync", {user});
    err = tools::FromEngineError(syncProvider_->DoInitialSync(tools::ContextCanceller(ctx)));
  }
  if (!err) {
    l.Info("Initial sync done", {user});
  } else if (!c.IsDone() && !stopIfStoreDamaged(err)) {
    scheduleInitRetry();
    l.Error("Error initSync", {user, logx::Err(err)});
  }
  cancel();
  return err;
}

int64_t handle::queuedWork::count(bool withDecisions) {
  int64_t n = (initPending ? 1 : 0) + checking.load();
  std::unique_lock<std::mutex> lk(mu);
  auto c = checks.lock();
  auto h = hydrationChecks.lock();
  auto d = discover.lock();
  auto q = withDecisions ? decisions.lock() : nullptr;
  lk.unlock();
  if (c) n += static_cast<int64_t>(c->Len());
  if (h) n += static_cast<int64_t>(h->Len());
  if (d) n += static_cast<int64_t>(d->Pending());
  if (q) n += q->Length();
  return n;
}

notify::SyncStatus handle::queuedWork::Progress(notify::SyncStatusFlag flag, int64_t cur, int64_t total) {
  if (cur == 0 || cur != total) return notify::SyncStatus{flag, cur, total};
  const int64_t n = count(true);
  if (n == 0) return notify::SyncStatus{flag, cur, total};
  return notify::SyncStatus{notify::SyncStatusRemainingItems, n, n};
}

void handle::checkChanges(const tools::StringQueueItem& item) {
  ++work_->checking;
  struct done {
    std::atomic<int64_t>& n;
    ~done() { --n; }
  } done{work_->checking};
  auto [c, cancel] = contextx::WithCancel(ctx);
  errx::Error err = tools::FromEngineError(syncProvider_->CheckChanges(tools::ContextCanceller(c), item.s));
  if (err && !tools::IsContextError(err) && !stopIfStoreDamaged(err)) {
    const logx::Field user = logx::Str("user", sub), rp = logx::Str("relative_path", item.s);
    l.Error("Error checking changes", {user, rp, logx::Err(err)});
    if (auto addErr = checkChangesQueue_->Add(c, item); addErr && !ctx.IsDone()) {
      l.Error("Error reinjecting fail checked change", {user, rp, logx::Err(addErr)});
    }
  }
  cancel();
}

bool handle::stopIfStoreDamaged(const errx::Error& err) {
  if (!err.Is(dbtools::ErrStoreDamaged())) return false;
  if (ctx.IsDone()) return true;
  l.Error("Error the item store is damaged", {logx::Str("user", sub), logx::Err(err)});
  if (notQueue) {
    notQueue->Send(ctx, notify::Item{sub, notify::SyncError{"the item store is damaged: " + err.Text()}});
  }
  own_.second();
  return true;
}

fsync::Error handle::TakeDecision(const fsync::Canceller& c, const fsync::Decision& d) {
  if (fsync::Error e = c.Err()) return e;
  const logx::Field user = logx::Str("user", sub), rp = logx::Str("relative_path", d.RelativePath);
  if (pathx->SkipPath(d.RelativePath)) {
    l.Debug("Skipping", {user, rp});
    return {};
  }
  if (l.Enabled(logx::Level::Debug)) {
    l.Debug("Adding decision to the queue", {user, rp, logx::Str("decision", fsync::ToString(d.Flag)),
                                             logx::Json("why", d.Why.ToJSONString())});
  }
  const auto* cc = dynamic_cast<const tools::ContextCanceller*>(&c);
  if (auto err = decisionQueue->Add(cc ? cc->Context() : ctx, d)) {
    // The store refuses only a caller that stopped waiting: the check was
    // cancelled, the session is stopping.
    l.Log(tools::IsContextError(err) ? logx::Level::Debug : logx::Level::Error, "Error adding decision to the queue",
          {user, rp, logx::Err(err)});
  } else {
    l.Debug("Decision added to the queue", {user, rp});
  }
  return {};
}

void handle::runDecisionWatcher() {
  for (;;) {
    try {
      decisionWatcher();
      break;
    } catch (const std::exception& e) {
      l.Error("Decision watcher crashed! Restarting", {logx::Str("user", sub), logx::Err(FromException(e))});
    } catch (...) {
      l.Error("Decision watcher crashed! Restarting", {logx::Str("user", sub)});
    }
    if (ctx.IsDone()) break;
  }
  l.Info("Stopping decision watcher", {logx::Str("user", sub)});
}

void handle::decisionWatcher() {
  // A ticker: one tick a second whatever the signals do.
  auto next = clock.Now() + kWatcherTick;
  auto tick = std::make_unique<syncx::Timer>(clock, kWatcherTick);
  for (;;) {
    std::optional<decision_storage::Signal> sig;
    int i = syncx::Select(syncx::OnEvent(ctx.Done()), syncx::Recv(decisionQueue->NewItem(), sig),
                          syncx::OnEvent(tick->C()));
    if (i == 0) return;
    if (i == 2) {
      auto now = clock.Now();
      next += kWatcherTick;
      if (next <= now) next = now + kWatcherTick;
      tick = std::make_unique<syncx::Timer>(clock, next - now);
    }
    takeDecision();
  }
}

void handle::takeDecision() {
  const logx::Field user = logx::Str("user", sub);
  auto [c, cancel] = contextx::WithCancel(ctx);
  auto d = decisionQueue->GetNext(c);
  if (!d) {
    if (d.error().SameAs(decision_storage::ErrNoNextDecision())) {
      l.Debug("Error getting next decision", {user, logx::Err(d.error())});
    } else if (!ctx.IsDone()) {
      l.Error("Error getting next decision", {user, logx::Err(d.error())});
    }
  } else {
    executor_->HandleDecision(c, *d);
  }
  cancel();
}

errx::Error New(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger l, std::string sub,
                std::shared_ptr<config::UsersDB> usersDB, std::function<bool()> areHomeItemsPinnedByDefault,
                notify::QueuePtr notQueue, Options opt) {
  auto h = std::make_shared<handle>(ctx, std::move(l), std::move(sub), std::move(usersDB),
                                    std::move(areHomeItemsPinnedByDefault), std::move(notQueue), std::move(opt));
  if (std::string missing = Missing(h->components()); !missing.empty()) {
    return errx::Error::New("the account session cannot start: this build has no " + missing);
  }
  syncx::Go(wg, [h] { h->Run(); });
  return {};
}

}  // namespace user

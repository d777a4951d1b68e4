#include "srv/srv.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "srv/control/control.h"
#include "x/windowsx/desktop/desktop.h"
#include "x/syncx/sync.h"

namespace srv {
namespace {

class handle final : public Handle {
 public:
  handle(std::shared_ptr<config::UsersDB> usersDb, std::shared_ptr<config::ConfigDB> cfgDb,
         const logx::Logger& l, std::shared_ptr<syncx::SafeVar<bool>> force)
      : usersDb_(std::move(usersDb)), cfgDb_(std::move(cfgDb)), l_(l), force_(std::move(force)) {}

  errx::Error DeleteUser(const std::string& sub) override {
    auto u = usersDb_->GetUser(sub);
    if (!u) return u.error();
    h_->SubmitUserRequest(users::UserRequest{false, false, *u});
    return {};
  }

  void SubmitStartPauseRequest(bool running) override {
    std::lock_guard<std::mutex> l(pauseMu_);
    endTimedPause();
    running_ = running;
    h_->SubmitStartPauseRequest(running);
  }

  errx::Error PauseUntil(int64_t unixSeconds) override {
    std::lock_guard<std::mutex> l(pauseMu_);
    if (unixSeconds <= Now()) return errx::Error::New("the end of the pause has passed");
    if (auto err = cfgDb_->SetPausedUntil(unixSeconds)) {
      l_.Error("Cannot store the end of the pause", {logx::Err(err)});
      return err;
    }
    armTimedPause(unixSeconds);
    return {};
  }

  int64_t PausedUntil() override {
    std::lock_guard<std::mutex> l(pauseMu_);
    return pausedUntil_;
  }

  // At start: a timed pause stored by an earlier run goes on until its end;
  // one whose end has passed is forgotten.
  void ResumeTimedPause() {
    std::lock_guard<std::mutex> l(pauseMu_);
    int64_t until = cfgDb_->GetPausedUntil();
    if (until == 0) return;
    if (until <= Now()) {
      if (auto err = cfgDb_->SetPausedUntil(0)) l_.Warn("Cannot clear the end of the pause", {logx::Err(err)});
      return;
    }
    armTimedPause(until);
  }

  void SetClock(syncx::Clock* c) { clock_ = c ? c : &syncx::RealClock(); }
  // The state last asked for (the supervisor starts running).
  bool Running() const { return running_; }

  errx::Error ForceHomeFileLocalStorage(bool value) override {
    if (auto err = cfgDb_->SetForceHomeFileLocalStorage(value)) {
      l_.Error("Error setting SetForceHomeFileLocalStorage", {logx::Err(err)});
      return err;
    }
    force_->Set(value);
    return {};
  }

  bool GetForceHomeFileLocalStorage() override { return force_->Get(); }

  errx::Error SetStartAtLogin(bool on) override {
    if (auto err = setStartAtLogin_(on)) return err;
    if (auto err = cfgDb_->SetStartAtLogin(on)) {
      l_.Error("Error setting SetStartAtLogin", {logx::Err(err)});
    }
    return {};
  }

  bool GetStartAtLogin() override { return cfgDb_->GetStartAtLogin(); }

  void SetStartAtLoginFunc(std::function<errx::Error(bool)> f) { setStartAtLogin_ = std::move(f); }

  void SetSupervisor(std::shared_ptr<users::Handle> h) { h_ = std::move(h); }

  void Stop() {
    std::lock_guard<std::mutex> l(pauseMu_);
    if (timer_) timer_->Stop();
  }

 private:
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
  }

  // Holds pauseMu_.
  void armTimedPause(int64_t until) {
    if (timer_) timer_->Stop();
    pausedUntil_ = until;
    running_ = false;
    h_->SubmitStartPauseRequest(false);
    auto wait = std::chrono::seconds(until - Now());
    timer_ = clock_->AfterFunc(wait, [this, until] {
      std::lock_guard<std::mutex> l(pauseMu_);
      if (pausedUntil_ != until) return;  // replaced or ended meanwhile
      l_.Info("The timed pause has ended; syncing again");
      endTimedPause();
      running_ = true;
      h_->SubmitStartPauseRequest(true);
    });
  }

  // Holds pauseMu_.
  void endTimedPause() {
    if (timer_) timer_->Stop();
    timer_.reset();
    if (pausedUntil_ == 0) return;
    pausedUntil_ = 0;
    if (auto err = cfgDb_->SetPausedUntil(0)) l_.Warn("Cannot clear the end of the pause", {logx::Err(err)});
  }

  std::shared_ptr<config::UsersDB> usersDb_;
  std::shared_ptr<config::ConfigDB> cfgDb_;
  std::shared_ptr<users::Handle> h_;
  logx::Logger l_;
  std::shared_ptr<syncx::SafeVar<bool>> force_;
  std::atomic<bool> running_{true};
  std::function<errx::Error(bool)> setStartAtLogin_;
  syncx::Clock* clock_ = &syncx::RealClock();
  std::mutex pauseMu_;
  int64_t pausedUntil_ = 0;
  std::shared_ptr<syncx::TimerHandle> timer_;
};

// What the service core's stop task keeps alive until everything it started
// has ended.
struct core {
  syncx::WaitGroup childWg;
  contextx::CancelFunc cancelUserWatcher;
  contextx::CancelFunc cancelServeRequests;
};

}  // namespace

errx::Result<std::shared_ptr<Handle>> Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                                            const logx::Logger& logger, notify::QueuePtr notify,
                                            Options opts) {
  auto cfgDb = opts.cfgDB ? opts.cfgDB : config::NewConfigDB();
  auto usersDb = opts.usersDB;
  if (!usersDb) {
    auto db = config::NewUsersDB(logger);
    if (!db) return db.error();
    usersDb = *db;
  }
  auto proxy = opts.proxy;
  if (!proxy) {
    netproxy::Options po;
    po.cfg = cfgDb;
    po.log = logger;
    po.vault = [logger] {
      auto data = config::GetSystemDataPath();
      return data ? windowsx::OpenCredentialStore(*data, logger) : nullptr;
    };
    proxy = std::make_shared<netproxy::Router>(std::move(po));
  }
  httpx::SetDefaultProxyRouter(proxy);

  // The sessions read this value; its own lock guards it.
  auto force = std::make_shared<syncx::SafeVar<bool>>(cfgDb->GetForceHomeFileLocalStorage());
  auto h = std::make_shared<handle>(usersDb, cfgDb, logger, force);
  h->SetStartAtLoginFunc(opts.setStartAtLogin ? opts.setStartAtLogin
                                              : [](bool on) { return desktop::SetStartAtLogin(on); });

  // The companion's requests; it follows progress from every event sent.
  control::Deps cd;
  cd.usersDB = usersDb;
  cd.running = [h] { return h->Running(); };
  cd.startPause = [h](bool running) { h->SubmitStartPauseRequest(running); };
  cd.pauseUntil = [h](int64_t until) { return h->PauseUntil(until); };
  cd.pausedUntil = [h] { return h->PausedUntil(); };
  cd.downloadMyFolders = [h] { return h->GetForceHomeFileLocalStorage(); };
  cd.setDownloadMyFolders = [h](bool v) { return h->ForceHomeFileLocalStorage(v); };
  cd.deleteUser = [h](const std::string& sub) { return h->DeleteUser(sub); };
  cd.networkProblem = [proxy] { return proxy->Problem(); };
  if (opts.users.userStoragePath) cd.userStoragePath = opts.users.userStoragePath;
  cd.quit = opts.quit;
  cd.defaultDomain = opts.defaultDomain;
  auto ctl = std::make_shared<control::Handler>(std::move(cd));
  // The queue outlives the service and the handler reaches back to it through
  // the supervisor: a weak reference keeps that from being a cycle.
  notify->SetObserver([weak = std::weak_ptr<control::Handler>(ctl)](const notify::Item& it) {
    if (auto c = weak.lock()) c->Observe(it);
  });
  if (!opts.requests.control) {
    opts.requests.control = [ctl](const contextx::Context& c, const msg::Item& m) {
      return ctl->Handle(c, m);
    };
  }

  logger.Info("Starting server");
  auto c = std::make_shared<core>();

  auto [uctx, cancelUsers] = contextx::WithCancel(ctx);
  c->cancelUserWatcher = cancelUsers;
  auto supervisor = users::Serve(uctx, c->childWg, usersDb, logger, notify,
                                 [force] { return force->Get(); }, std::move(opts.users));
  h->SetSupervisor(supervisor);
  h->SetClock(opts.clock);
  h->ResumeTimedPause();

  auto [rctx, cancelRequests] = contextx::WithCancel(ctx);
  c->cancelServeRequests = cancelRequests;
  if (auto err = requests::Serve(rctx, c->childWg, supervisor, usersDb, notify,
                                 std::move(opts.requests))) {
    cancelRequests();
    cancelUsers();
    c->childWg.Wait();  // nothing started here outlives the failure
    return err;
  }

  syncx::Go(wg, [c, ctx, logger, ctl, h] {
    ctx.Done().Wait();
    h->Stop();
    c->cancelServeRequests();
    c->cancelUserWatcher();
    c->childWg.Wait();
    logger.Info("Stopping server");
  });

  auto stored = usersDb->GetUsers();
  if (!stored) return stored.error();
  for (const auto& u : *stored) {
    supervisor->SubmitUserRequest(users::UserRequest{true, false, u});
  }
  if (stored->empty()) notify->Send(ctx, notify::Item{"", notify::NoUser{}});
  return std::shared_ptr<Handle>(h);
}

}  // namespace srv

#include "srv/srv.h"

#include <atomic>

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
    running_ = running;
    h_->SubmitStartPauseRequest(running);
  }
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

 private:
  std::shared_ptr<config::UsersDB> usersDb_;
  std::shared_ptr<config::ConfigDB> cfgDb_;
  std::shared_ptr<users::Handle> h_;
  logx::Logger l_;
  std::shared_ptr<syncx::SafeVar<bool>> force_;
  std::atomic<bool> running_{true};
  std::function<errx::Error(bool)> setStartAtLogin_;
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
  cd.downloadMyFolders = [h] { return h->GetForceHomeFileLocalStorage(); };
  cd.setDownloadMyFolders = [h](bool v) { return h->ForceHomeFileLocalStorage(v); };
  cd.deleteUser = [h](const std::string& sub) { return h->DeleteUser(sub); };
  if (opts.users.userStoragePath) cd.userStoragePath = opts.users.userStoragePath;
  cd.quit = opts.quit;
  cd.defaultDomain = opts.defaultDomain;
  cd.deletions = opts.deletions;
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

  auto [rctx, cancelRequests] = contextx::WithCancel(ctx);
  c->cancelServeRequests = cancelRequests;
  if (auto err = requests::Serve(rctx, c->childWg, supervisor, usersDb, notify,
                                 std::move(opts.requests))) {
    cancelRequests();
    cancelUsers();
    c->childWg.Wait();  // nothing started here outlives the failure
    return err;
  }

  syncx::Go(wg, [c, ctx, logger, ctl] {
    ctx.Done().Wait();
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

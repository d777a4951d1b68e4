#include "srv/users/users.h"

#include <chrono>
#include <map>
#include <optional>

#include "config/config.h"
#include "x/syncx/chan.h"
#include "x/syncx/select.h"
#include "x/windowsx/browser/browser.h"
#include "x/windowsx/sys/sys.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace users {
namespace {

constexpr size_t kQueueCapacity = 10;

class handle final : public Handle, public std::enable_shared_from_this<handle> {
 public:
  handle(const contextx::Context& ctx, syncx::WaitGroup& wg, std::shared_ptr<config::UsersDB> db,
         const logx::Logger& logger, notify::QueuePtr notify, std::function<bool()> pinned,
         Options opts)
      : ctx_(ctx),
        wg_(wg),
        usersDB_(std::move(db)),
        logger_(logger),
        not_(std::move(notify)),
        areHomeItemsPinnedByDefault_(std::move(pinned)),
        opts_(std::move(opts)) {}

  void SubmitUserRequest(UserRequest r) override { (void)userRequest_.Send(std::move(r)); }
  void SubmitStartPauseRequest(bool running) override { (void)startPauseRequest_.Send(running); }

  void Start() {
    auto self = shared_from_this();
    syncx::Go(wg_, [self] { self->Task(); });
  }

 private:
  // One run of the supervisor task; a fault ends it and a new run starts
  // with the same state.
  void Task() {
    std::optional<std::string> crash;
    bool crashed = false;
    try {
      // COM, held by this thread while it serves: every session starts here.
      if (auto err = windowsx::CoInitializeEx(windowsx::COINIT_APARTMENTTHREADED)) {
        throw std::runtime_error(err.Text());
      }
      struct Uninit {
        ~Uninit() { windowsx::CoUninitialize(); }
      } uninit;
      Loop();
    } catch (const std::exception& e) {
      crashed = true;
      crash = e.what();
    } catch (...) {
      crashed = true;
    }
    if (crashed) {
      // The next run is counted before this one lets go of its count, so the
      // parent never sees the supervisor gone.
      if (crash) {
        logger_.Error("Global watcher crashed! Restarting", {logx::Str("error", *crash)});
      } else {
        logger_.Error("Global watcher crashed! Restarting");
      }
      Start();
      return;
    }
    for (auto& [sub, stop] : watchedUsersStop_) stop();
    userRequest_.Close();
    startPauseRequest_.Close();
    childWg_.Wait();
    logger_.Info("Stopping global watcher");
  }

  void Loop() {
    for (;;) {
      std::optional<bool> running;
      std::optional<UserRequest> req;
      int i = syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::Recv(startPauseRequest_, running),
                            syncx::Recv(userRequest_, req));
      if (i == 0) return;
      if (i == 1) {
        if (!running) return;
        handleStartPauseRequest(*running);
      } else {
        if (!req) return;  // closed
        handleUserRequest(*req);
      }
    }
  }

  void handleStartPauseRequest(bool running) {
    if (running == running_) return;
    if (running_) {
      for (auto& [sub, stop] : watchedUsersStop_) stop();
    } else {
      std::vector<std::string> subs;
      for (auto& [sub, stop] : watchedUsersStop_) subs.push_back(sub);
      for (const auto& sub : subs) resumeUser(sub);
    }
    running_ = running;
  }

  void handleUserRequest(const UserRequest& r) {
    if (r.Add) {
      watchUser(r.User, r.New);
    } else {
      removeUser(r);
    }
  }

  void send(const std::string& sub, notify::Payload p) {
    not_->Send(ctx_, notify::Item{sub, std::move(p)});
  }

  void watchUser(const config::User& user, bool isNew) {
    const std::string& sub = user.Sub;
    if (watchedUsersStop_.count(sub)) {
      send(sub, notify::UserReauthenticated{0});
      return;
    }
    // The interface lists accounts from this event, also while paused: an
    // account signed in then must show (and be removable) before a resume.
    send(sub, notify::UserStatus{true, isNew, user.Token.Email, user.Token.Domain, std::nullopt});
    if (!running_) {
      watchedUsersStop_[sub] = [] {};  // the next resume starts it
      return;
    }
    if (resumeUser(sub)) {
      if (isNew) showFileExplorer(sub);
    } else {
      // Known but not running: the next resume tries again.
      watchedUsersStop_[sub] = [] {};
    }
  }

  bool resumeUser(const std::string& sub) {
    awaitPreviousSession(sub);
    auto [sctx, cancel] = contextx::WithCancel(ctx_);
    auto tasks = std::make_shared<syncx::WaitGroup>();
    errx::Error err;
    if (opts_.startSession) {
      err = opts_.startSession(sctx, *tasks, logger_, sub, usersDB_, areHomeItemsPinnedByDefault_,
                               not_);
    }
    // Whatever the outcome, the session's tasks count among the supervisor's
    // until they have ended.
    sessions_[sub] = tasks;
    syncx::Go(childWg_, [tasks] { tasks->Wait(); });
    if (err) {
      logger_.Error("Error starting watcher", {logx::Str("user", sub), logx::Err(err)});
      cancel();
      return false;
    }
    watchedUsersStop_[sub] = cancel;
    return true;
  }

  // A new session of an account opens the same folder and item store as the
  // one it replaces, so it starts only once that one has ended.
  void awaitPreviousSession(const std::string& sub) {
    auto it = sessions_.find(sub);
    if (it == sessions_.end()) return;
    auto tasks = it->second;
    sessions_.erase(it);
    if (tasks->WaitFor(std::chrono::seconds(5))) return;
    logger_.Info("Waiting for the previous session to end", {logx::Str("user", sub)});
    tasks->Wait();
  }

  void removeUser(const UserRequest& r) {
    const std::string& sub = r.User.Sub;
    if (auto it = watchedUsersStop_.find(sub); it != watchedUsersStop_.end()) {
      it->second();
      watchedUsersStop_.erase(it);
    }
    std::optional<std::string> errText;
    if (auto err = usersDB_->DeleteUser(sub)) {
      errText = err.Text();
      logger_.Error("Error removing user", {logx::Str("user", sub), logx::Err(err)});
    } else if (auto text = unregisterUserStorage(sub); !text.empty()) {
      logger_.Error("Error removing user registration",
                    {logx::Str("user", sub), logx::Str("error", text)});
    }
    send(sub, notify::UserStatus{false, false, "", "", errText});
  }

  std::string unregisterUserStorage(const std::string& sub) {
    return JoinErrors(opts_.deleteUserCloudProvider(sub));
  }

  void showFileExplorer(const std::string& sub) {
    auto path = opts_.userStoragePath(sub);
    if (!path) {
      logger_.Error("Can't get user path to open file explorer", {logx::Err(path.error())});
      return;
    }
    (void)opts_.openFolder(*path);
  }

  contextx::Context ctx_;
  syncx::WaitGroup& wg_;
  syncx::WaitGroup childWg_;
  syncx::Chan<UserRequest> userRequest_{kQueueCapacity};
  syncx::Chan<bool> startPauseRequest_{kQueueCapacity};
  // Only the supervisor task touches these.
  std::map<std::string, contextx::CancelFunc> watchedUsersStop_;
  std::map<std::string, std::shared_ptr<syncx::WaitGroup>> sessions_;
  bool running_ = true;

  std::shared_ptr<config::UsersDB> usersDB_;
  logx::Logger logger_;
  notify::QueuePtr not_;
  std::function<bool()> areHomeItemsPinnedByDefault_;
  Options opts_;
};

}  // namespace

std::string JoinErrors(const std::vector<errx::Error>& errs) {
  std::string out;
  for (const auto& e : errs) {
    out += e.Text();
    out.push_back('\n');
  }
  return out;
}

std::shared_ptr<Handle> Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                              std::shared_ptr<config::UsersDB> usersDB, const logx::Logger& logger,
                              notify::QueuePtr notify,
                              std::function<bool()> areHomeItemsPinnedByDefault, Options opts) {
  if (!opts.deleteUserCloudProvider) {
    opts.deleteUserCloudProvider = [](const std::string& sub) {
      return windowsx::DeleteUserCloudProvider(sub);
    };
  }
  if (!opts.userStoragePath) opts.userStoragePath = config::GetUserStoragePath;
  if (!opts.openFolder) opts.openFolder = browser::OpenFolder;
  auto h = std::make_shared<handle>(ctx, wg, std::move(usersDB), logger, std::move(notify),
                                    std::move(areHomeItemsPinnedByDefault), std::move(opts));
  logger.Info("Starting global watcher");
  h->Start();
  return h;
}

}  // namespace users

// The account supervisor: one sync session per signed-in account, started,
// paused, resumed and removed one request at a time on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/users.h"
#include "srv/notify/notify.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/sync.h"

namespace users {

// One request to the supervisor.
struct UserRequest {
  bool Add = false;  // true: watch this account; false: remove it
  bool New = false;  // it comes from a sign-in, not from the store
  config::User User;
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Both only queue the request (waiting while the queue is full). Once the
  // supervisor has stopped they are refused without blocking.
  virtual void SubmitUserRequest(UserRequest r) = 0;
  virtual void SubmitStartPauseRequest(bool running) = 0;
};

// Starts one account's session (`New` of `user`). An error means nothing
// keeps running for the account; on success the session runs until ctx is
// cancelled, with every task it starts counted in wg until it has ended.
using SessionStarter = std::function<errx::Error(
    const contextx::Context& ctx, syncx::WaitGroup& wg, const logx::Logger& logger,
    const std::string& sub, std::shared_ptr<config::UsersDB> usersDB,
    std::function<bool()> areHomeItemsPinnedByDefault, notify::QueuePtr notify)>;

// The supervisor's collaborators; empty members take the platform's.
struct Options {
  // The account session (`user::New`, bound by the entry point). When empty
  // the supervisor only records the accounts.
  SessionStarter startSession;
  // Removes the account's sync-root registration; every failure is returned.
  std::function<std::vector<errx::Error>(const std::string& sub)> deleteUserCloudProvider;
  // The account's local folder.
  std::function<errx::Result<std::string>(const std::string& sub)> userStoragePath;
  // Shows a folder in the file manager and waits for the program it runs.
  std::function<errx::Error(const std::string& path)> openFolder;
};

// Starts the supervisor task, counted in wg until it has stopped every
// session and waited for them.
std::shared_ptr<Handle> Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                              std::shared_ptr<config::UsersDB> usersDB, const logx::Logger& logger,
                              notify::QueuePtr notify,
                              std::function<bool()> areHomeItemsPinnedByDefault,
                              Options opts = {});

// The text of a removal's unregistration failures: each error's text and a
// line feed, in order; empty when there is none.
std::string JoinErrors(const std::vector<errx::Error>& errs);

}  // namespace users

// The service core: everything that runs behind the user interface. Serve
// opens the settings, starts the account supervisor and the instance-channel
// server, submits every stored account and returns the handle through which
// the interface acts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/users.h"
#include "srv/notify/notify.h"
#include "srv/netproxy/netproxy.h"
#include "srv/requests/requests.h"
#include "srv/users/users.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/sync.h"

namespace srv {

// What the user interface may ask of the service.
class Handle {
 public:
  virtual ~Handle() = default;
  // Reads the account (the store's error as is), then asks the supervisor to
  // remove it. The outcome arrives as a notify::UserStatus with Add false.
  virtual errx::Error DeleteUser(const std::string& sub) = 0;
  // true: run the sessions; false: pause them. Either ends a timed pause.
  virtual void SubmitStartPauseRequest(bool running) = 0;
  // Pauses the sessions until the given time (seconds since 1970), when they
  // resume by themselves; the end is stored in the settings file, so that a
  // restart before it starts paused. Fails, changing nothing, when the end
  // is not in the future or cannot be stored.
  virtual errx::Error PauseUntil(int64_t unixSeconds) {
    (void)unixSeconds;
    return errx::Error::New("not supported");
  }
  // The end of the timed pause under way; 0 when none.
  virtual int64_t PausedUntil() { return 0; }
  // Stores "force_home_file_local_storage" in the settings file and puts
  // it in force; a value that could not be stored is logged, returned, and
  // not put in force.
  virtual errx::Error ForceHomeFileLocalStorage(bool value) = 0;
  virtual bool GetForceHomeFileLocalStorage() = 0;
  // Switches the start at login and stores the choice in the settings
  // file. Fails (and stores nothing) when the entry cannot be changed.
  virtual errx::Error SetStartAtLogin(bool on) {
    (void)on;
    return errx::Error::New("not supported");
  }
  virtual bool GetStartAtLogin() { return false; }
};

// Collaborators; empty members take the platform's.
struct Options {
  std::shared_ptr<config::UsersDB> usersDB;  // default: the platform's vault
  std::shared_ptr<config::ConfigDB> cfgDB;   // default: the settings file
  users::Options users;
  requests::Options requests;
  // The command-line companion: how it asks the program to quit (empty:
  // "quit" is refused) and the shared instance's domain for an add
  // without one.
  std::function<void()> quit;
  std::string defaultDomain;
  // Writes or removes the start-at-login entry; default desktop::SetStartAtLogin.
  std::function<errx::Error(bool on)> setStartAtLogin;
  // Every request's proxy (made the process's default); null: the settings'
  // proxy mode with the vault's proxy credentials (netproxy::Router).
  std::shared_ptr<netproxy::Router> proxy;
  syncx::Clock* clock = nullptr;  // of the timed pause; null: the real clock
};

// Starts the service under ctx; every task it starts is counted in wg.
// Fails with requests::ErrorServiceAlreadyRunning() (by identity) when
// another instance serves the instance channel; on any failure the caller
// cancels ctx.
errx::Result<std::shared_ptr<Handle>> Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                                            const logx::Logger& logger, notify::QueuePtr notify,
                                            Options opts = {});

}  // namespace srv

// The running instance's side of the command-line companion (vantryctl):
// answers its requests over the instance channel, and keeps the latest
// progress of every account so that "status" can tell where each one is.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/users.h"
#include "msg/msg.h"
#include "srv/notify/notify.h"
#include "srv/requests/requests.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"

namespace control {

// What the requests act on; empty members take the platform's where there
// is one, and refuse the request otherwise.
struct Deps {
  std::shared_ptr<config::UsersDB> usersDB;
  std::function<bool()> running;                    // sessions run (not paused)
  std::function<void(bool running)> startPause;
  std::function<errx::Error(int64_t unixSeconds)> pauseUntil;  // a timed pause
  std::function<int64_t()> pausedUntil;                        // its end; 0: none
  std::function<bool()> downloadMyFolders;
  std::function<errx::Error(bool)> setDownloadMyFolders;  // fails when not stored
  std::function<errx::Error(const std::string& sub)> deleteUser;
  // Probes the domain and records a sign-in; default auth::AuthorizationURL.
  std::function<errx::Result<std::string>(const std::string& domain)> authorizationURL;
  std::function<errx::Error(const std::string& url)> openBrowser;  // default browser::Open
  // Default config::GetUserStoragePath and browser::OpenFolder.
  std::function<errx::Result<std::string>(const std::string& sub)> userStoragePath;
  std::function<errx::Error(const std::string& path)> openFolder;
  std::function<void()> quit;  // asks the program to stop, as the tray's Quit does
  // What keeps every account from the network ("" when nothing is known),
  // shown as the error of the accounts that have none of their own.
  std::function<std::string()> networkProblem;
  std::string defaultDomain;   // the shared instance, for an add without a domain
};

// Fixed texts of refused requests.
inline constexpr char kUnknownAccount[] = "no account matches";
inline constexpr char kAmbiguousAccount[] = "more than one account matches";

// The account states "status" reports.
inline constexpr char StatePaused[] = "paused";
inline constexpr char StateSignIn[] = "sign-in needed";
inline constexpr char StateStarting[] = "starting";
inline constexpr char StateBuildingCache[] = "building cache";
inline constexpr char StateMigrating[] = "migrating";
inline constexpr char StateChecking[] = "checking changes";
inline constexpr char StateSyncing[] = "syncing";
inline constexpr char StateInSync[] = "in sync";

class Handler {
 public:
  explicit Handler(Deps d);

  // Feed of every event sent to the interface (notify::Queue::SetObserver).
  void Observe(const notify::Item& it);

  // Answers one companion request (msg::IsControl(m.Type)).
  requests::ControlAnswer Handle(const contextx::Context& ctx, const msg::Item& m);

 private:
  struct progress {
    notify::SyncStatus sync;
    bool seen = false;
    bool reauth = false;
    std::string error;
  };

  msg::Reply status();
  // The subject of an account named by its subject or its e-mail address.
  errx::Result<std::string> resolve(const std::string& account);

  Deps d_;
  std::mutex mu_;
  std::map<std::string, progress> progress_;  // by subject
};

// The state text of one account from its latest progress.
std::string StateOf(bool running, bool seen, bool reauth, const notify::SyncStatus& s);

}  // namespace control

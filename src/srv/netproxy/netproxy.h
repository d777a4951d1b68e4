// The program's proxy choice: the settings file's mode (the system's
// settings, none, a proxy of the user's, or a PAC file) and the vault's proxy
// credentials, turned into one route per request. The platform's answers
// are kept a few minutes per host; a proxy that asks for credentials it did
// not get is reported once and not asked again until the credentials or the
// settings change (or a few minutes pass).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/proxy_credentials.h"
#include "x/httpx/httpx.h"
#include "x/logx/logx.h"
#include "x/syncx/clock.h"
#include "x/windowsx/cred/credentials.h"
#include "x/windowsx/proxy/proxy.h"

namespace netproxy {

// How long a host's route from the system or a PAC file is kept.
inline constexpr std::chrono::minutes kRouteTTL{5};
// How long the settings and the credentials read are trusted.
inline constexpr std::chrono::seconds kSettingsTTL{5};
// How long a proxy that refused us is left alone with the same credentials.
inline constexpr std::chrono::minutes kAuthBackoff{5};

struct Options {
  std::shared_ptr<config::ConfigDB> cfg;  // required
  // Opens the vault on first need (a proxied route); empty or null: no
  // credentials.
  std::function<std::shared_ptr<windowsx::CredentialStore>()> vault;
  syncx::Clock* clock = nullptr;  // null: the real clock
  logx::Logger log;
  // The platform's lookups; empty: windowsx::SystemProxyRoutes and PacProxyRoutes.
  std::function<errx::Result<std::vector<windowsx::ProxyRoute>>(const std::string& url)> system;
  std::function<errx::Result<std::vector<windowsx::ProxyRoute>>(const std::string& pac, const std::string& url)>
      pac;
};

// The libcurl proxy URL of a route ("" for direct).
std::string ProxyURL(const windowsx::ProxyRoute& r);

class Router : public httpx::ProxyRouter {
 public:
  explicit Router(Options o);
  errx::Result<httpx::Proxy> Route(const std::string& url) override;
  void AuthRequired(const httpx::Proxy& p) override;
  // What stops requests now, for the status ("" when nothing is known).
  std::string Problem();
  // Forgets what was read and looked up (the settings just changed).
  void Reload();

 private:
  struct Snapshot {
    config::ProxySettings settings;
    config::ProxyCredentials creds;
    syncx::TimePoint read;
  };
  struct Cached {
    windowsx::ProxyRoute route;
    syncx::TimePoint at;
  };
  Snapshot current();
  errx::Result<windowsx::ProxyRoute> lookup(const Snapshot& s, const std::string& url);
  static std::string AuthKey(const httpx::Proxy& p);

  Options opt_;
  syncx::Clock& clock_;
  std::shared_ptr<windowsx::CredentialStore> vault_;
  bool vaultOpened_ = false;
  bool credsRead_ = false;
  std::mutex mu_;
  std::optional<Snapshot> snap_;
  std::map<std::string, Cached> routes_;  // by "scheme://host:port" of the target
  std::map<std::string, syncx::TimePoint> refused_;  // by AuthKey
  std::string problem_;
};

}  // namespace netproxy

// Where the program keeps its files, and the settings file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace config {

// The user's home folder joined with "Torvanel-Vantry". Fails only when the
// home folder cannot be determined; creates nothing.
errx::Result<std::string> GetSystemDataPath();
// GetSystemDataPath() joined with the account's subject: the account's
// synchronised folder. The subject must be a GUID.
errx::Result<std::string> GetUserStoragePath(const std::string& sub);
// The settings file: GetSystemDataPath() joined with "config.json".
errx::Result<std::string> GetConfigFilePath();

// How requests reach the network. The proxy's user name and password live
// in the credential vault (see proxy_credentials.h), never here.
inline constexpr char kProxySystem[] = "system";  // the system's settings
inline constexpr char kProxyNone[] = "none";      // always direct
inline constexpr char kProxyManual[] = "manual";  // ProxySettings::Manual
inline constexpr char kProxyPac[] = "pac";        // the PAC file at ProxySettings::PacURL

struct ProxySettings {
  std::string Mode = kProxySystem;  // "proxy_mode"
  // "proxy_manual": "http://host:port" (HTTP CONNECT) or "socks5://host:port".
  std::string Manual;
  std::string PacURL;  // "proxy_pac_url"
  bool operator==(const ProxySettings&) const = default;
};

// Checks a mode and its address; the manual address is given back in its
// canonical form ("host:port" alone is an HTTP proxy).
errx::Result<ProxySettings> CheckProxySettings(ProxySettings s);

// The local midnight that starts the day after the one of `unixSeconds`
// (a pause "until tomorrow" ends then).
int64_t StartOfTomorrow(int64_t unixSeconds);

struct Config {
  bool ForceHomeFileLocalStorage = true;  // "force_home_file_local_storage"
  bool StartAtLogin = false;              // "start_at_login"
  ProxySettings Proxy;
  // "paused_until": while the clock is before it (seconds since 1970), the
  // sessions stay paused, across restarts too; 0: no timed pause.
  int64_t PausedUntil = 0;
};

class ConfigDB {
 public:
  virtual ~ConfigDB() = default;
  // True when the data path is unknown or the file missing or unreadable.
  virtual bool GetForceHomeFileLocalStorage() = 0;
  // Stores the value, making the data folder when missing (no account was
  // ever set up); the settings file is replaced whole, never written through
  // a link.
  virtual errx::Error SetForceHomeFileLocalStorage(bool value) = 0;
  // The user's choice of a start at login; false when unknown.
  virtual bool GetStartAtLogin() = 0;
  // Stored as SetForceHomeFileLocalStorage stores its value.
  virtual errx::Error SetStartAtLogin(bool value) = 0;
  // The proxy settings; the defaults when unknown. Set fails, storing
  // nothing, on settings CheckProxySettings refuses.
  virtual ProxySettings GetProxy() { return {}; }
  virtual errx::Error SetProxy(const ProxySettings& p) {
    (void)p;
    return errx::Error::New("not supported");
  }
  virtual int64_t GetPausedUntil() { return 0; }
  virtual errx::Error SetPausedUntil(int64_t unixSeconds) {
    (void)unixSeconds;
    return errx::Error::New("not supported");
  }
};

std::shared_ptr<ConfigDB> NewConfigDB();

// The settings file's text over the defaults: the first JSON value, when it
// is an object, sets what it names with the right type; anything else is
// ignored.
Config ConfigFromText(std::string_view text);

}  // namespace config

#include "config/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/users.h"
#include "x/jsonx/jsonx.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace config {

namespace {

errx::Result<std::string> HomeDir() {
  auto h = sysx::HomeDir();
  if (!h) return errx::Error::New("cannot determine the user's home folder");
  return h;
}

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string Join(const std::string& a, const std::string& b) {
  if (!a.empty() && (a.back() == '/' || a.back() == kSeparator)) return a + b;
  return a + kSeparator + b;
}

}  // namespace

errx::Result<std::string> GetSystemDataPath() {
  auto home = HomeDir();
  if (!home) return home.error();
  return Join(*home, "Torvanel-Vantry");
}

errx::Result<std::string> GetUserStoragePath(const std::string& sub) {
  if (!IsGUID(sub)) return errx::Error::New("account subject is not a GUID: " + sub);
  auto data = GetSystemDataPath();
  if (!data) return data.error();
  return Join(*data, sub);
}

errx::Result<std::string> GetConfigFilePath() {
  auto data = GetSystemDataPath();
  if (!data) return data.error();
  return Join(*data, "config.json");
}

namespace {

// A settings file larger than this is read only this far (its first JSON
// value is a few dozen bytes).
constexpr size_t kMaxSettingsBytes = 1 << 20;

// Creates the data folder when missing, closed to others like the vault
// that also lives there.
errx::Error MakeDataFolder(const std::string& dir) {
  std::error_code ec;
  const auto p = sysx::Path(dir);
  if (std::filesystem::is_directory(p, ec)) return {};
  std::filesystem::create_directories(p, ec);
  if (ec) return errx::Error::New("mkdir " + dir + ": " + ec.message());
  std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  return {};
}

// Defaults, overlaid by the first JSON value of the file when it decodes. A
// missing file gives the defaults; a file that opens but cannot be read (a
// folder of that name, an I/O error) is an error.
errx::Result<Config> getConfig(const std::string& path) {
  Config c;
  std::ifstream in(sysx::Path(path), std::ios::binary);
  if (!in) return c;
  std::string text;
  // libstdc++'s file buffer throws on a failed read whatever the stream's
  // exception mask says.
  try {
    char buf[4096];
    while (text.size() < kMaxSettingsBytes && in.read(buf, sizeof buf).gcount() > 0)
      text.append(buf, static_cast<size_t>(in.gcount()));
    if (in.bad()) return errx::Error::New("read " + path + ": I/O error");
  } catch (const std::exception&) {
    return errx::Error::New("read " + path + ": " + std::strerror(errno));
  }
  return ConfigFromText(text);
}

class configDB final : public ConfigDB {
 public:
  bool GetForceHomeFileLocalStorage() override { return current().ForceHomeFileLocalStorage; }

  errx::Error SetForceHomeFileLocalStorage(bool value) override {
    return update([value](Config& c) { c.ForceHomeFileLocalStorage = value; });
  }

  bool GetStartAtLogin() override { return current().StartAtLogin; }

  errx::Error SetStartAtLogin(bool value) override {
    return update([value](Config& c) { c.StartAtLogin = value; });
  }

  ProxySettings GetProxy() override { return current().Proxy; }

  errx::Error SetProxy(const ProxySettings& p) override {
    auto checked = CheckProxySettings(p);
    if (!checked) return checked.error();
    return update([&](Config& c) { c.Proxy = *checked; });
  }

  int64_t GetPausedUntil() override { return current().PausedUntil; }

  errx::Error SetPausedUntil(int64_t unixSeconds) override {
    return update([unixSeconds](Config& c) { c.PausedUntil = unixSeconds > 0 ? unixSeconds : 0; });
  }

 private:
  // The settings as the file has them; the defaults when the data path is
  // unknown or the file missing or unreadable.
  Config current() {
    std::lock_guard<std::mutex> l(mu_);
    auto path = GetConfigFilePath();
    if (!path) return Config{};
    auto c = getConfig(*path);
    return c ? *c : Config{};
  }

  // Reads the file, changes one setting and writes every setting back.
  template <typename F>
  errx::Error update(F change) {
    std::lock_guard<std::mutex> l(mu_);
    auto path = GetConfigFilePath();
    if (!path) return path.error();
    auto read = getConfig(*path);
    if (!read) return read.error();
    Config c = *read;
    // A setting chosen before the first account was set up is kept too.
    auto data = GetSystemDataPath();
    if (!data) return data.error();
    if (auto err = MakeDataFolder(*data)) return err;
    change(c);
    nlohmann::ordered_json j;
    j["force_home_file_local_storage"] = c.ForceHomeFileLocalStorage;
    // Left out while off, so that a file of an earlier version reads the same.
    if (c.StartAtLogin) j["start_at_login"] = true;
    if (c.Proxy != ProxySettings{}) {
      j["proxy_mode"] = c.Proxy.Mode;
      if (!c.Proxy.Manual.empty()) j["proxy_manual"] = c.Proxy.Manual;
      if (!c.Proxy.PacURL.empty()) j["proxy_pac_url"] = c.Proxy.PacURL;
    }
    if (c.PausedUntil > 0) j["paused_until"] = c.PausedUntil;
    std::string text = j.dump() + "\n";
    if (auto err = sysx::WriteFileReplacing(*path, text, 0644)) return err;
    (void)windowsx::SetAsSystemFile(*path);
    return {};
  }

  std::mutex mu_;
};

}  // namespace

std::shared_ptr<ConfigDB> NewConfigDB() { return std::make_shared<configDB>(); }

int64_t StartOfTomorrow(int64_t unixSeconds) {
  auto lt = sysx::ToLocalTime(unixSeconds);
  int64_t sinceMidnight = lt.hour * 3600 + lt.minute * 60 + lt.second;
  int64_t t = unixSeconds - sinceMidnight + 24 * 3600;
  // A change of the zone's offset overnight (daylight saving time) moves
  // midnight by as much.
  auto at = sysx::ToLocalTime(t);
  t -= at.offsetSeconds - lt.offsetSeconds;
  return t;
}

errx::Result<ProxySettings> CheckProxySettings(ProxySettings s) {
  if (s.Mode == kProxySystem || s.Mode == kProxyNone) return s;
  if (s.Mode == kProxyPac) {
    const std::string& u = s.PacURL;
    if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0 && u.rfind("file://", 0) != 0)
      return errx::Error::New("the PAC file's address must start with http://, https:// or file://");
    if (u.find_first_of(" \t\r\n") != std::string::npos) return errx::Error::New("the PAC file's address has a space");
    return s;
  }
  if (s.Mode != kProxyManual) return errx::Error::New("unknown proxy mode \"" + s.Mode + "\"");
  std::string a = s.Manual, scheme = "http";
  if (auto sep = a.find("://"); sep != std::string::npos) {
    scheme = a.substr(0, sep);
    a = a.substr(sep + 3);
  }
  if (scheme == "socks5h") scheme = "socks5";
  if (scheme != "http" && scheme != "socks5")
    return errx::Error::New("the proxy must be http://host:port or socks5://host:port");
  if (!a.empty() && a.back() == '/') a.pop_back();
  auto colon = a.rfind(':');
  std::string host = colon == std::string::npos ? "" : a.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : a.substr(colon + 1);
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  bool hostOk = !host.empty() && host.find_first_of("/@ ?#") == std::string::npos &&
                (bracketed || host.find(':') == std::string::npos);
  bool portOk = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) >= 1 &&
                std::stoi(port) <= 65535;
  if (!hostOk || !portOk) return errx::Error::New("the proxy must be given as host:port");
  s.Manual = scheme + "://" + host + ":" + port;
  s.PacURL.clear();
  return s;
}

Config ConfigFromText(std::string_view text) {
  Config c;
  auto j = jsonx::Parse(text, jsonx::kMaxDepth, false);
  if (j && j->is_object()) {
    auto it = j->find("force_home_file_local_storage");
    if (it != j->end() && it->is_boolean()) c.ForceHomeFileLocalStorage = it->get<bool>();
    it = j->find("start_at_login");
    if (it != j->end() && it->is_boolean()) c.StartAtLogin = it->get<bool>();
    ProxySettings p;
    auto text = [&](const char* key, std::string& out) {
      auto f = j->find(key);
      if (f != j->end() && f->is_string()) out = f->get<std::string>();
    };
    text("proxy_mode", p.Mode);
    text("proxy_manual", p.Manual);
    text("proxy_pac_url", p.PacURL);
    // Settings edited by hand into something unusable fall back to the
    // system's, rather than to no proxy at all.
    if (auto checked = CheckProxySettings(p)) c.Proxy = *checked;
    it = j->find("paused_until");
    if (it != j->end() && it->is_number_integer() && it->get<int64_t>() > 0) c.PausedUntil = it->get<int64_t>();
  }
  return c;
}

}  // namespace config

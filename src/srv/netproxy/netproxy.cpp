#include "srv/netproxy/netproxy.h"

#include <functional>

namespace netproxy {

namespace {

// "scheme://host:port" of a URL (lower case): the unit the routes are kept by.
std::string Origin(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto end = url.find_first_of("/?#", sep + 3);
  std::string o = url.substr(0, end);
  if (auto at = o.find('@', sep + 3); at != std::string::npos) o.erase(sep + 3, at - sep - 2);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

}  // namespace

std::string ProxyURL(const windowsx::ProxyRoute& r) {
  if (r.direct) return "";
  std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
  return std::string(r.socks ? "socks5h://" : "http://") + host + ":" + std::to_string(r.port);
}

Router::Router(Options o) : opt_(std::move(o)), clock_(opt_.clock ? *opt_.clock : syncx::RealClock()) {
  if (!opt_.system) opt_.system = windowsx::SystemProxyRoutes;
  if (!opt_.pac) opt_.pac = windowsx::PacProxyRoutes;
}

void Router::Reload() {
  std::lock_guard<std::mutex> l(mu_);
  snap_.reset();
  routes_.clear();
}

Router::Snapshot Router::current() {
  auto now = clock_.Now();
  if (snap_ && now - snap_->read < kSettingsTTL) return *snap_;
  Snapshot s;
  s.settings = opt_.cfg->GetProxy();
  s.read = now;
  credsRead_ = false;
  if (snap_ && (snap_->settings != s.settings)) routes_.clear();
  snap_ = s;
  return s;
}

errx::Result<windowsx::ProxyRoute> Router::lookup(const Snapshot& s, const std::string& url) {
  const auto& p = s.settings;
  if (p.Mode == config::kProxyNone) return windowsx::ProxyRoute{};
  if (p.Mode == config::kProxyManual) return windowsx::ParseProxyRoute(p.Manual);
  auto key = Origin(url);
  auto now = clock_.Now();
  if (auto it = routes_.find(key); it != routes_.end() && now - it->second.at < kRouteTTL) return it->second.route;
  auto routes = p.Mode == config::kProxyPac ? opt_.pac(p.PacURL, url) : opt_.system(url);
  windowsx::ProxyRoute r;  // direct
  if (!routes) {
    // As the browsers do when the script cannot be fetched or run; kept for
    // the same time as an answer, so that a dead PAC server is not asked
    // before every request.
    opt_.log.Warn("Cannot find the proxy; going direct", {logx::Str("target", key), logx::Err(routes.error())});
  } else if (!routes->empty()) {
    r = routes->front();  // libcurl takes one proxy: the first named
  }
  routes_[key] = {r, now};
  return r;
}

std::string Router::AuthKey(const httpx::Proxy& p) {
  // The password counts only as a hash: a new one is a new attempt.
  return p.url + "\n" + p.user + "\n" + std::to_string(std::hash<std::string>{}(p.password));
}

errx::Result<httpx::Proxy> Router::Route(const std::string& url) {
  std::lock_guard<std::mutex> l(mu_);
  auto s = current();
  auto r = lookup(s, url);
  if (!r) return r.error();
  httpx::Proxy out;
  out.url = ProxyURL(*r);
  if (out.url.empty()) return out;
  if (!credsRead_) {
    // Read with the settings, and only once some route needs them.
    credsRead_ = true;
    if (!vaultOpened_) {
      vaultOpened_ = true;
      if (opt_.vault) vault_ = opt_.vault();
    }
    if (vault_) {
      auto c = config::ReadProxyCredentials(*vault_);
      if (c) {
        snap_->creds = *c;
      } else {
        opt_.log.Warn("Cannot read the proxy credentials", {logx::Err(c.error())});
      }
    }
  }
  out.user = snap_->creds.User;
  out.password = snap_->creds.Password;
  if (auto it = refused_.find(AuthKey(out)); it != refused_.end()) {
    if (clock_.Now() - it->second < kAuthBackoff) {
      if (out.user.empty()) return httpx::ErrProxyAuth();
      return errx::Error::WithCause(httpx::ErrProxyAuth(), "The proxy refused its user name and password");
    }
    refused_.erase(it);
  }
  return out;
}

void Router::AuthRequired(const httpx::Proxy& p) {
  std::lock_guard<std::mutex> l(mu_);
  auto [it, added] = refused_.emplace(AuthKey(p), clock_.Now());
  if (!added) return;  // requests under way when it first refused
  problem_ = p.user.empty() ? httpx::ErrProxyAuth().Text() : "The proxy refused its user name and password";
  opt_.log.Error(problem_, {logx::Str("proxy", p.url)});
}

std::string Router::Problem() {
  std::lock_guard<std::mutex> l(mu_);
  auto now = clock_.Now();
  for (auto& [k, t] : refused_)
    if (now - t < kAuthBackoff) return problem_;
  return "";
}

}  // namespace netproxy

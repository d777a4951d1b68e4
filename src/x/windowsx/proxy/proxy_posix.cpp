#include <proxy.h>

#include <cstdlib>
#include <mutex>

#include "x/windowsx/proxy/proxy.h"

namespace windowsx {

namespace {

// libproxy's factory is not safe for concurrent calls; one serves the
// process, one lookup at a time.
std::mutex mu;
pxProxyFactory* factory = nullptr;

errx::Result<std::vector<ProxyRoute>> Lookup(const std::string& url) {
  if (!factory) factory = px_proxy_factory_new();
  if (!factory) return errx::Error::New("libproxy: cannot start");
  char** list = px_proxy_factory_get_proxies(factory, url.c_str());
  if (!list) return errx::Error::New("libproxy: no answer for " + url);
  std::vector<ProxyRoute> out;
  errx::Error firstErr;
  for (char** p = list; *p; ++p) {
    auto r = ParseProxyRoute(*p);
    if (r) {
      out.push_back(*r);
    } else if (!firstErr) {
      firstErr = r.error();
    }
  }
  px_proxy_factory_free_proxies(list);
  if (out.empty()) return firstErr ? firstErr : errx::Error::New("libproxy: no route for " + url);
  return out;
}

// Sets an environment variable for one lookup and puts it back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace

errx::Result<std::vector<ProxyRoute>> SystemProxyRoutes(const std::string& url) {
  std::lock_guard<std::mutex> l(mu);
  // libproxy does not read all_proxy: handed over as the https proxy when no
  // scheme's own variable is set, so that no_proxy still applies to it.
  bool own = false;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
    if (const char* x = std::getenv(v); x && *x) own = true;
  const char* all = std::getenv("all_proxy");
  if (!all || !*all) all = std::getenv("ALL_PROXY");
  if (!own && all && *all) {
    ScopedEnv https("https_proxy", all);
    return Lookup(url);
  }
  return Lookup(url);
}

errx::Result<std::vector<ProxyRoute>> PacProxyRoutes(const std::string& pacUrl, const std::string& url) {
  if (pacUrl.empty()) return errx::Error::New("no PAC file address");
  std::lock_guard<std::mutex> l(mu);
  // libproxy takes a PAC file only from its configuration: the environment
  // variable is its way in, for the time of this lookup (libproxy reads it
  // then; our HTTP requests never do, they are given their proxy).
  ScopedEnv https("https_proxy", "pac+" + pacUrl);
  ScopedEnv http("http_proxy", "pac+" + pacUrl);
  return Lookup(url);
}

}  // namespace windowsx

// The system's proxy settings: which proxies a URL goes through, as the
// desktop would send it (Windows: WinHTTP with the user's Internet settings,
// their PAC file and WPAD; Linux: libproxy, which reads the environment's
// proxy variables and the desktop's settings and runs PAC files).
#pragma once

#include <string>
#include <vector>

#include "x/errx/errx.h"

namespace windowsx {

// One way to reach a URL, in the order to try them.
struct ProxyRoute {
  bool direct = true;
  bool socks = false;  // SOCKS (v5, names resolved by the proxy); else HTTP CONNECT
  std::string host;    // without brackets for an IPv6 address
  int port = 0;
  bool operator==(const ProxyRoute&) const = default;
};

// The routes the system's settings give `url` (never empty: at worst
// direct). May block for a while: a PAC file or WPAD is fetched and run.
errx::Result<std::vector<ProxyRoute>> SystemProxyRoutes(const std::string& url);

// The routes the PAC file at `pacUrl` gives `url`.
errx::Result<std::vector<ProxyRoute>> PacProxyRoutes(const std::string& pacUrl, const std::string& url);

// Parses one entry as the platforms write them: "direct://", "http://h:p",
// "socks5://h:p", "socks://h:p", "PROXY h:p", "SOCKS5 h:p", "DIRECT", "h:p"
// (HTTP) and "socks=h:p". Fails on anything else.
errx::Result<ProxyRoute> ParseProxyRoute(std::string entry);

}  // namespace windowsx

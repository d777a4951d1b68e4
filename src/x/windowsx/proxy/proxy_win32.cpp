// The user's Internet settings and their script, through WinHTTP.
#include "x/sysx/wide.h"
#include "x/windowsx/proxy/proxy.h"
#include "x/windowsx/sys/sys.h"

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <cwctype>

namespace windowsx {

namespace {

// Owns the three strings WinHttpGetIEProxyConfigForCurrentUser fills in and frees them with
// GlobalFree when it goes out of scope, so every return from SystemProxyRoutes releases them, the
// early returns included.
struct IeConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  ~IeConfig() {
    if (c.lpszAutoConfigUrl) GlobalFree(c.lpszAutoConfigUrl);
    if (c.lpszProxy) GlobalFree(c.lpszProxy);
    if (c.lpszProxyBypass) GlobalFree(c.lpszProxyBypass);
  }
};

// Closes the WinHTTP session on every return from AutoProxy, including the error returns after
// WinHttpOpen succeeded.
struct Session {
  HINTERNET h = nullptr;
  ~Session() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The host of an URL, lower case.
std::wstring HostOf(const std::wstring& url) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // A non-zero length asks WinHttpCrackUrl for the host; it then points lpszHostName into url and
  // sets the length, which is why the host is copied by length rather than up to a terminator. A
  // URL that cannot be split gives an empty host.
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc) || !uc.lpszHostName) return {};
  std::wstring h(uc.lpszHostName, uc.dwHostNameLength);
  for (auto& c : h) c = static_cast<wchar_t>(std::towlower(c));
  return h;
}

// Pattern match where '*' stands for any run of characters, the empty run included; other pattern
// characters are lowered and compared with s, which HostOf has already lowered. Example: "*.corp"
// matches "a.corp" by letting '*' take "a", but not "corp".
bool WildMatch(const wchar_t* p, const wchar_t* s) {
  if (!*p) return !*s;
  if (*p == L'*') return WildMatch(p + 1, s) || (*s && WildMatch(p, s + 1));
  return *s && std::towlower(*p) == *s && WildMatch(p + 1, s + 1);
}

// The Internet settings' bypass list: entries split by ';' or spaces,
// wildcards allowed, "<local>" for names without a dot.
bool Bypassed(const std::wstring& list, const std::wstring& host) {
  std::wstring entry;
  // Judges the entry gathered so far and empties it; a run of separators leaves an empty entry,
  // which never matches.
  auto check = [&]() {
    bool hit = !entry.empty() && (entry == L"<local>" ? host.find(L'.') == std::wstring::npos
                                                      : WildMatch(entry.c_str(), host.c_str()));
    entry.clear();
    return hit;
  };
  for (wchar_t c : list) {
    if (c == L';' || c == L' ' || c == L'\t') {
      if (check()) return true;
    } else {
      entry += c;
    }
  }
  // The last entry has no separator after it.
  return check();
}

// A WinHTTP proxy list: "h:p", "h:p;h2:p2", or per scheme "https=h:p;socks=h:p".
// Only the https and socks entries (and entries without a scheme) route
// our https requests.
std::vector<ProxyRoute> ParseList(const std::wstring& list) {
  std::vector<ProxyRoute> out;
  std::string all = sysx::Narrow(list), item;
  // Handles one item: items with a scheme other than https or socks, such as "http=a:80", are
  // dropped, the rest go to ParseProxyRoute with their scheme prefix still on, and an item it
  // rejects is skipped rather than failing the list.
  auto take = [&]() {
    std::string e = item;
    item.clear();
    while (!e.empty() && e.front() == ' ') e.erase(e.begin());
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty()) return;
    auto eq = e.find('=');
    if (eq != std::string::npos) {
      std::string scheme = e.substr(0, eq);
      for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme != "https" && scheme != "socks") return;
    }
    if (auto r = ParseProxyRoute(e)) out.push_back(*r);
  };
  for (char c : all) {
    if (c == ';' || c == ' ') {
      take();
    } else {
      item += c;
    }
  }
  take();
  return out;
}

errx::Result<std::vector<ProxyRoute>> AutoProxy(WINHTTP_AUTOPROXY_OPTIONS& o, const std::wstring& url) {
  Session s;
  // The session itself uses no proxy, so the PAC file or the WPAD lookup is fetched directly.
  s.h = WinHttpOpen(L"Vantry-Desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s.h) return LastCallError("WinHttpOpen");
  o.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(s.h, url.c_str(), &o, &info)) return LastCallError("WinHttpGetProxyForUrl");
  std::vector<ProxyRoute> out;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
    out = ParseList(info.lpszProxy);
    if (info.lpszProxyBypass && Bypassed(info.lpszProxyBypass, HostOf(url))) out.clear();
  }
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  // One direct route when WinHTTP names no proxy, the host is in the bypass list, or no entry
  // parses, so the result is never empty.
  if (out.empty()) out.push_back(ProxyRoute{});
  return out;
}

}  // namespace

errx::Result<std::vector<ProxyRoute>> SystemProxyRoutes(const std::string& url) {
  const std::wstring wurl = sysx::Widen(url);
  IeConfig ie;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.c)) return LastCallError("WinHttpGetIEProxyConfigForCurrentUser");
  if (ie.c.fAutoDetect || ie.c.lpszAutoConfigUrl) {
    WINHTTP_AUTOPROXY_OPTIONS o{};
    if (ie.c.lpszAutoConfigUrl) {
      o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      o.lpszAutoConfigUrl = ie.c.lpszAutoConfigUrl;
    }
    if (ie.c.fAutoDetect) {
      o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // If the script fails and no fixed proxy is set, the error is returned instead of a direct
    // route.
    auto r = AutoProxy(o, wurl);
    // A script that cannot be found or run falls back to the fixed settings,
    // as the browsers do.
    if (r || !ie.c.lpszProxy) return r;
  }
  if (ie.c.lpszProxy) {
    // A host in the fixed bypass list goes direct without the proxy list being parsed.
    if (ie.c.lpszProxyBypass && Bypassed(ie.c.lpszProxyBypass, HostOf(wurl)))
      return std::vector<ProxyRoute>{ProxyRoute{}};
    auto out = ParseList(ie.c.lpszProxy);
    if (!out.empty()) return out;
  }
  return std::vector<ProxyRoute>{ProxyRoute{}};
}

errx::Result<std::vector<ProxyRoute>> PacProxyRoutes(const std::string& pacUrl, const std::string& url) {
  if (pacUrl.empty()) return errx::Error::New("no PAC file address");
  const std::wstring wpac = sysx::Widen(pacUrl);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  o.lpszAutoConfigUrl = wpac.c_str();
  return AutoProxy(o, sysx::Widen(url));
}

}  // namespace windowsx

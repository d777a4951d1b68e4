#include "x/windowsx/proxy/proxy.h"

#include <algorithm>
#include <cctype>

namespace windowsx {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

errx::Result<ProxyRoute> ParseProxyRoute(std::string entry) {
  entry = Trim(std::move(entry));
  const std::string low = Lower(entry);
  auto bad = [&] { return errx::Error::New("unusable proxy entry \"" + entry + "\""); };
  if (low == "direct" || low == "direct://") return ProxyRoute{};
  ProxyRoute r;
  r.direct = false;
  std::string rest;
  struct Prefix {
    const char* text;
    bool socks;
  };
  static const Prefix kPrefixes[] = {{"http://", false},   {"https://", false}, {"socks5h://", true},
                                     {"socks5://", true},  {"socks://", true},  {"proxy ", false},
                                     {"socks5 ", true},    {"socks ", true},    {"http=", false},
                                     {"https=", false},    {"socks=", true}};
  bool matched = false;
  for (const auto& p : kPrefixes) {
    std::string_view pre(p.text);
    if (low.rfind(pre, 0) == 0) {
      r.socks = p.socks;
      rest = Trim(entry.substr(pre.size()));
      matched = true;
      break;
    }
  }
  if (!matched) {
    if (low.find("://") != std::string::npos || low.find(' ') != std::string::npos) return bad();
    rest = entry;  // "host:port": an HTTP proxy
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return bad();
    r.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return bad();
      portText = rest.substr(close + 2);
    }
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(':') == colon) {
      r.host = rest.substr(0, colon);
      portText = rest.substr(colon + 1);
    } else if (colon == std::string::npos) {
      r.host = rest;
    } else {
      return bad();  // a bare IPv6 address without brackets
    }
  }
  if (r.host.empty() || r.host.find_first_of("/@ ") != std::string::npos) return bad();
  if (portText.empty()) {
    r.port = r.socks ? 1080 : 80;
  } else {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
      return bad();
    r.port = std::stoi(portText);
    if (r.port < 1 || r.port > 65535) return bad();
  }
  return r;
}

}  // namespace windowsx

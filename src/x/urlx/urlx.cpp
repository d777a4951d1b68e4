#include "x/urlx/urlx.h"

#include <algorithm>
#include <cctype>

namespace urlx {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// The text quoted with escapes, so that no control character reaches a log.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

errx::Error Fail(std::string_view raw, std::string_view why) {
  std::string text = "parse ";
  text.append(Quote(raw));
  text.append(": ");
  text.append(why);
  return errx::Error::New(std::move(text));
}

// Characters a host may hold (RFC 3986 reg-name, IP literals, port).
bool HostChar(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

errx::Error ParseAuthority(std::string_view raw, std::string_view auth, URL& u) {
  auto at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    u.User = std::string(auth.substr(0, at));
    host = auth.substr(at + 1);
    for (unsigned char c : u.User) {
      if (!HostChar(c) && c != '@') return Fail(raw, "net/url: invalid userinfo");
    }
  }
  for (unsigned char c : host) {
    if (!HostChar(c)) return Fail(raw, std::string("invalid character \"") + static_cast<char>(c) +
                                           "\" in host name");
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(raw, "missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(raw, "invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    if (host.find(':') != colon) return Fail(raw, "invalid port \":" + std::string(port) + "\" after host");
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(raw, "invalid port \":" + std::string(port) + "\" after host");
  }
  auto h = Unescape(host, false);
  if (!h) return Fail(raw, "invalid URL escape in host");
  u.Host = std::string(host);
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return {};
  return std::string(h.substr(colon + 1));
}

errx::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return errx::Error::New("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      }
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return errx::Error::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

errx::Result<URL> Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(raw, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail(raw, frag.error().Text());
    u.Fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(raw, "missing protocol scheme");
      u.Scheme = std::string(rest.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.front() != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    auto slash = auth.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto err = ParseAuthority(raw, auth, u)) return err;
    rest = path;
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail(raw, path.error().Text());
  u.Path = *path;
  return u;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key.find(';') != std::string_view::npos) continue;
    auto k = Unescape(key, true);
    auto val = Unescape(value, true);
    if (!k || !val) continue;
    v.pairs.emplace_back(std::move(*k), std::move(*val));
  }
  return v;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, val] : pairs) {
    if (k == key) return val;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

}  // namespace urlx

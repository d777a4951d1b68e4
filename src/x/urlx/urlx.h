// URL parsing for addresses that come from outside (a browser's sign-in
// callback): the generic syntax of RFC 3986, lenient like a browser about
// what it accepts, strict about what makes a URL unreadable (control
// characters, broken percent escapes, a malformed scheme, host or port).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/errx/errx.h"

namespace urlx {

struct URL {
  std::string Scheme;    // lower-cased; empty for a relative reference
  std::string Opaque;    // "scheme:opaque" forms (no "//", no leading "/")
  std::string User;      // user information before "@", raw
  std::string Host;      // host and port, as written ("[::1]:80" keeps brackets)
  std::string Path;      // decoded
  std::string RawQuery;  // without "?", not decoded
  std::string Fragment;  // decoded, without "#"

  std::string Hostname() const;  // Host without port and brackets
  std::string Port() const;      // digits after the host, or empty
};

// Parses raw; the error reads `parse "<raw>": <why>`.
errx::Result<URL> Parse(std::string_view raw);

// A decoded query: pairs in their order.
class Values {
 public:
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// Decodes "a=1&b=2" ("+" is a space). Pairs that do not decode (a broken
// escape, a ";" in the key) are left out.
Values ParseQuery(std::string_view rawQuery);

// Percent-decoding; with plusIsSpace "+" becomes " ". Fails on a broken escape.
errx::Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace urlx

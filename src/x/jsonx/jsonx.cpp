#include "x/jsonx/jsonx.h"

#include <cstdint>

namespace jsonx {

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

namespace detail {

namespace {

// What is wrong, in the parser's own fixed words. Its message quotes the
// bytes it last read ("; last read: '...'"), which are cut off here.
std::string Kind(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";
  if (ex.id != 101) return "invalid input";
  std::string_view msg = ex.what();
  auto dash = msg.find(" - ");
  if (dash == std::string_view::npos) return "syntax error";
  msg.remove_prefix(dash + 3);
  if (auto quote = msg.find("; last read: '"); quote != std::string_view::npos) msg = msg.substr(0, quote);
  return std::string(msg);
}

}  // namespace

errx::Error SyntaxError(size_t pos, const nlohmann::detail::exception& ex) {
  return errx::Error::New(std::string(kMalformed) + " at byte " + std::to_string(pos) + ": " + Kind(ex));
}

errx::Error DepthError(size_t maxDepth) {
  return errx::Error::New(std::string(kTooDeep) + " " + std::to_string(maxDepth) + " levels");
}

}  // namespace detail
}  // namespace jsonx

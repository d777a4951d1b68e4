#include "x/randx/randx.h"

#include <cstdint>
#include <cstring>

#include "x/sysx/sysx.h"

namespace randx {

errx::Error Bytes(void* buf, size_t n) { return sysx::RandomBytes(buf, n); }

errx::Result<std::string> NewUUID() {
  std::array<uint8_t, 16> b;
  if (auto err = Bytes(b.data(), b.size())) return err;
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return FormatUUID(b);
}

std::string FormatUUID(const std::array<uint8_t, 16>& b) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace randx

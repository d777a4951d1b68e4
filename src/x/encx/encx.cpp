/*
 * Encodes Base64 by packing each group of three input bytes into a 24-bit value and writing four
 * 6-bit symbols, with padding or omission for a short last group. Decoding accumulates 6 bits per
 * symbol and emits a byte whenever 8 bits are available. Token segments are found by locating
 * exactly two dots.
 */
#include "x/encx/encx.h"

#include <cstdint>

namespace encx {

std::string Base64URLEncode(std::string_view bytes, bool pad) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for each started group of three bytes; for example, 4 bytes reserve (6/3)*4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const size_t n = bytes.size();
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = b(i) << 16;
    if (i + 1 < n) v |= b(i + 1) << 8;
    if (i + 2 < n) v |= b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // A last group of one byte gives two symbols and "==" when padded; a last group of two bytes
    // gives three symbols and "=".
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    else if (pad) out += '=';
    if (i + 2 < n) out += kAlphabet[v & 63];
    else if (pad) out += '=';
  }
  return out;
}

errx::Result<std::string> Base64URLDecode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return errx::Error::New("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One leftover symbol holds only 6 bits, which is no whole byte. Two symbols give 12 bits (one
  // byte and 4 bits left); three give 18 bits (two bytes and 2 bits left).
  if (bits >= 6) return errx::Error::New("illegal base64 data");  // a lone final character
  return out;
}

errx::Result<std::array<std::string_view, 3>> JWTSegments(std::string_view jwt) {
  size_t a = jwt.find('.');
  size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  // Empty segments pass, for example "a..c"; zero, one, or three or more dots fail.
  if (b == std::string_view::npos || jwt.find('.', b + 1) != std::string_view::npos) {
    return errx::Error::New("token contains an invalid number of segments");
  }
  return std::array<std::string_view, 3>{jwt.substr(0, a), jwt.substr(a + 1, b - a - 1),
                                         jwt.substr(b + 1)};
}

}  // namespace encx

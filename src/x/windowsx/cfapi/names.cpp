#include "x/windowsx/cfapi/names.h"

#include "x/windowsx/cfapi/text.h"

namespace cfapi::names {

namespace {

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

char32_t Upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;  // Latin-1 (not the division sign)
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs, upper case first, except where the pairs shift.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  // Greek and Coptic.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3AC) return 0x386;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0x460 && c <= 0x481) return (c & 1) ? c - 1 : c;
  if (c >= 0x48A && c <= 0x4BF) return (c & 1) ? c - 1 : c;
  if (c >= 0x4D0 && c <= 0x52F) return (c & 1) ? c - 1 : c;
  // Armenian.
  if (c >= 0x561 && c <= 0x586) return c - 0x30;
  // Latin Extended Additional (Vietnamese and others).
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c - 1 : c;
  // Fullwidth Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

bool IsDeviceName(std::string_view name) {
  // The part before the first dot, without trailing spaces, names a device
  // whatever the extension: "nul.txt" and "COM1 .log" are reserved too.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (char c : base) up += (c >= 'a' && c <= 'z') ? char(c - 0x20) : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    return up[3] >= '1' && up[3] <= '9';
  }
  // The superscript digits count as digits here (COM¹, LPT³).
  if (up.size() == 5 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    return up.substr(3) == "\xC2\xB9" || up.substr(3) == "\xC2\xB2" || up.substr(3) == "\xC2\xB3";
  }
  return false;
}

}  // namespace

Verdict Check(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return Verdict::kNotAName;
  if (name.find('/') != std::string_view::npos) return Verdict::kNotAName;
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = text::DecodeUTF8(name, i, cp);
    if (n == 0) return Verdict::kInvalid;  // no UTF-16 form
    if (cp < 0x20) return Verdict::kInvalid;
    switch (cp) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '\\':
      case '|':
      case '?':
      case '*':
        return Verdict::kInvalid;
      default:
        break;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  if (name.back() == '.' || name.back() == ' ') return Verdict::kInvalid;
  if (IsDeviceName(name)) return Verdict::kInvalid;
  if (units > 255) return Verdict::kTooLong;
  return Verdict::kOk;
}

std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = text::DecodeUTF8(name, i, cp);
    if (n == 0) {
      out += name[i++];
      continue;
    }
    Encode(Upper(cp), out);
    i += n;
  }
  return out;
}

}  // namespace cfapi::names

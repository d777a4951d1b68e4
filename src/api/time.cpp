// RFC 3339 times with their zone offset, over the whole range Go allows
// (the zero time is year 1).
#include <cstdio>
#include <ctime>

#include "api/api.h"
#include "x/chronox/civil.h"

namespace api {

namespace {

using chronox::CivilFromDays;
using chronox::DaysFromCivil;
using chronox::Digits;

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Time Time::FromUnixNanos(int64_t ns, int32_t offset) {
  Time t;
  // C++ division truncates toward zero, so negative values are corrected to floor. For example, -1
  // ns gives sec -1 and nsec 999999999, keeping nsec in 0..999999999.
  t.sec = ns / 1000000000;
  int64_t r = ns % 1000000000;
  if (r < 0) {
    r += 1000000000;
    t.sec -= 1;
  }
  t.nsec = static_cast<int32_t>(r);
  t.offset = offset;
  return t;
}

errx::Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return errx::Error::New("invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int Y, M, D, h, m, sec;
  // The fixed layout YYYY-MM-DDTHH:MM:SS takes 19 characters, and a zone of at least one character
  // must follow, hence 20.
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days in leap years. Seconds stop at 59, so a leap second 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] + (M == 2 && LeapYear(Y)) || h > 23 || m > 59 ||
      sec > 59)
    return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine fraction digits count: ".1234567891" gives 123456789 ns.
      if (pos - start < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
    }
    // RFC 3339 allows any number of digits: nanoseconds are kept, the rest
    // is dropped (a metadata answer is not refused for it).
    size_t nd = pos - start;
    if (nd == 0) return bad();
    // Fewer than nine digits are scaled up: ".5" becomes 500000000 ns.
    for (size_t i = nd; i < 9; ++i) nsec *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The form must be exactly "+hh:mm"; the pos + 3 check keeps s[pos + 3] inside the text.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // For example, "-05:30" gives -19800 seconds.
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The stored seconds are UTC: subtracting the offset turns a local 12:00 at +01:00 into 11:00
  // UTC.
  t.sec = DaysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - off;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = off;
  return t;
}

std::string Time::Format() const {
  int64_t local = sec + offset;
  // Floors for times before the epoch: local -1 gives day -1 and rem 86399, which is 23:59:59 of
  // the previous day.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y),
                        mo, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, n);
  if (nsec) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09d", nsec);
    std::string frac(f);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // A zero offset prints Z, so an input "+00:00" comes back as "Z".
  if (offset == 0) {
    out += 'Z';
  } else {
    int a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace api

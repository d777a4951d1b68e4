#include "db/dbtools/dbtools.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "x/chronox/civil.h"
#include "x/sysx/sysx.h"

namespace dbtools {

errx::Error ErrorString(std::string_view text) { return errx::Error::New(std::string(text)); }

bool IsErrorString(const errx::Error& err, std::string_view text) {
  return err && err.Text() == text;
}

using chronox::DaysFromCivil;
using chronox::Digits;

std::string FormatRFC3339(WallTime t, bool local) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  sysx::LocalTime tm;
  if (local) {
    tm = sysx::ToLocalTime(secs);
  } else {
    int64_t days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      days -= 1;
    }
    int64_t y;
    unsigned m, d;
    chronox::CivilFromDays(days, y, m, d);
    tm.year = static_cast<int>(y);
    tm.month = static_cast<int>(m);
    tm.day = static_cast<int>(d);
    tm.hour = static_cast<int>(rem / 3600);
    tm.minute = static_cast<int>(rem % 3600 / 60);
    tm.second = static_cast<int>(rem % 60);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.year, tm.month, tm.day,
                        tm.hour, tm.minute, tm.second);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  long off = local ? tm.offsetSeconds : 0;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

errx::Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return errx::Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid format");
  };
  int Y, M, D, h, m, sec;
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) ||
      s[7] != '-' || !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // A nanosecond clock spans 1678..2262; the zero time and anything older
  // than that is the zero time.
  if (Y < 1678) return kZeroTime;
  int64_t secs = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                 h * 3600 + m * 60 + sec - offset;
  using namespace std::chrono;
  // Everything up to the clock's last instant reads back, as it was written.
  constexpr auto kMax = duration_cast<nanoseconds>(WallTime::max().time_since_epoch()).count();
  constexpr int64_t kMaxSecs = kMax / 1000000000;
  if (secs > kMaxSecs || (secs == kMaxSecs && frac > kMax % 1000000000)) return bad();
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(frac)));
}

WallTime TruncateToMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

}  // namespace dbtools

// Shared pieces of the local stores: the text-compared store errors and the
// RFC 3339 time format every persistent record uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace dbtools {

// Store errors are compared by their text, never by identity: a caller may
// get the same condition from a freshly built error.
inline constexpr std::string_view kItemNotFound = "FileSystemItem not found";
inline constexpr std::string_view kItemAlreadyCreated = "FileSystemItem already created";

// An error whose text is the value; compare with IsErrorString.
errx::Error ErrorString(std::string_view text);
bool IsErrorString(const errx::Error& err, std::string_view text);

inline errx::Error ErrNotFound() { return ErrorString(kItemNotFound); }
inline bool IsNotFound(const errx::Error& err) { return IsErrorString(err, kItemNotFound); }

using WallTime = std::chrono::system_clock::time_point;

// The zero time. A default-constructed time point stands for it and is
// written as "0001-01-01T00:00:00Z", so a zero value round-trips.
inline constexpr WallTime kZeroTime{};
inline bool IsZeroTime(WallTime t) { return t == kZeroTime; }

// RFC 3339 with as many fractional digits as needed (none for whole
// seconds), in UTC ("Z") or, with local = true, with the local offset.
std::string FormatRFC3339(WallTime t, bool local = false);
// Accepts any RFC 3339 text ("Z" or a numeric offset, 0-9 fraction digits).
// "0001-01-01T00:00:00Z" (and any time before 1678, which a nanosecond clock
// cannot hold) gives the zero time.
errx::Result<WallTime> ParseRFC3339(std::string_view text);

// Truncates to whole milliseconds (towards the past).
WallTime TruncateToMillis(WallTime t);

}  // namespace dbtools

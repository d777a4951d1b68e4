// Win32 side only: UTF-8 <-> UTF-16 for the wide entry points, and the
// system's texts of Windows error codes.
#pragma once
#ifdef _WIN32

#include <cstdint>
#include <string>
#include <string_view>

namespace sysx {

// Invalid sequences become U+FFFD; callers that must refuse a NUL check
// for it before converting.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// FormatMessageW's text of a Windows error code, without the line end.
std::string ErrorText(uint32_t code);
// A FILETIME (100 ns since 1601) as nanoseconds since 1970.
int64_t FiletimeToUnixNanos(uint64_t filetime);

}  // namespace sysx

#endif  // _WIN32

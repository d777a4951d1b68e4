// UTF-8 <-> UTF-16 for the platform records (internal to the binding and the
// stand-in).
#pragma once

#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace cfapi::text {

// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when
// it is malformed (overlong, a surrogate, past U+10FFFF, cut short).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

// Fails (ErrInvalidText) on a NUL character or malformed UTF-8, so that a
// text can never be cut short on its way to the platform.
errx::Result<std::u16string> ToUTF16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);
// Reads a null-terminated UTF-16 text; null gives "".
std::string FromUTF16Z(const char16_t* s);

}  // namespace cfapi::text

// Text encodings shared by the OAuth client, the account store and the
// reference service: Base64 with the URL-safe alphabet, and JWT segments.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace encx {

// Base64 with the URL-safe alphabet ("-", "_"), with or without "=" padding.
std::string Base64URLEncode(std::string_view bytes, bool pad);

// Decodes Base64 in the URL-safe or the standard alphabet, with or without
// padding. Fails with "illegal base64 data" on any other character or a
// dangling final character.
errx::Result<std::string> Base64URLDecode(std::string_view text);

// The three dot-separated segments of a JSON Web Token (header, claims,
// signature), still encoded. Fails with "token contains an invalid number of
// segments".
errx::Result<std::array<std::string_view, 3>> JWTSegments(std::string_view jwt);

}  // namespace encx

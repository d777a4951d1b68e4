// Cryptographically secure randomness from the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "x/errx/errx.h"

namespace randx {

// Fills buf with n secure random bytes.
errx::Error Bytes(void* buf, size_t n);
// The canonical 36-character text of a random (version 4) UUID.
errx::Result<std::string> NewUUID();
// The canonical 36-character lower-case text of any 16 UUID bytes.
std::string FormatUUID(const std::array<uint8_t, 16>& b);

}  // namespace randx

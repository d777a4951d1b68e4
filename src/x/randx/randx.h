// Cryptographically secure randomness from the operating system.
#pragma once

#include <cstddef>
#include <string>

#include "x/errx/errx.h"

namespace randx {

// Fills buf with n secure random bytes.
errx::Error Bytes(void* buf, size_t n);
// The canonical 36-character text of a random (version 4) UUID.
errx::Result<std::string> NewUUID();

}  // namespace randx

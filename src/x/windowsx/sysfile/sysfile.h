// Small file and locale helpers of the platform layer.
#pragma once

#include <string>
#include <vector>

#include "x/errx/errx.h"

namespace windowsx {

// FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM.
inline constexpr unsigned kHiddenSystemAttributes = 6;
// Where the POSIX stand-in keeps a file's Windows attributes (decimal text).
inline constexpr const char* kAttributesXattr = "user.vantry.attributes";

// Marks the file hidden and system, replacing its other attributes. On POSIX
// the attributes are kept in an extended attribute.
errx::Error SetAsSystemFile(const std::string& osPath);
// The attributes recorded by SetAsSystemFile (0 when none).
errx::Result<unsigned> GetFileAttributesValue(const std::string& osPath);

// The user's preferred interface languages, most preferred first ("fr-FR",
// "en-US"...). POSIX: LANGUAGE (colon list), else LC_ALL, LC_MESSAGES, LANG;
// "C"/"POSIX" and empty values are skipped.
errx::Result<std::vector<std::string>> GetUserPreferredUILanguage();

}  // namespace windowsx

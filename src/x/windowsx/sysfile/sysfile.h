// Small file and locale helpers of the platform layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "x/errx/errx.h"

namespace windowsx {

// FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM.
inline constexpr unsigned kHiddenSystemAttributes = 6;
// FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM: a folder that Explorer
// customises through its desktop.ini.
inline constexpr unsigned kReadOnlySystemAttributes = 5;
// Where the POSIX stand-in keeps a file's Windows attributes (decimal text).
inline constexpr const char* kAttributesXattr = "user.vantry.attributes";

// Marks the file hidden and system, replacing its other attributes. On POSIX
// the attributes are kept in an extended attribute.
errx::Error SetAsSystemFile(const std::string& osPath);
// Clears the attributes SetAsSystemFile set (FILE_ATTRIBUTE_NORMAL): Windows
// refuses to replace a hidden or system file with CREATE_ALWAYS, so a file
// that is rewritten whole has them cleared first. A missing file is not an
// error.
errx::Error ClearFileAttributes(const std::string& osPath);
// The attributes recorded by SetAsSystemFile (0 when none).
errx::Result<unsigned> GetFileAttributesValue(const std::string& osPath);
// Replaces the item's attributes (SetFileAttributesW); kept in the same
// extended attribute on POSIX.
errx::Error SetFileAttributesValue(const std::string& osPath, unsigned attributes);

// A file opened for reading and writing that nobody else may open meanwhile
// (CreateFileW with no sharing). Closed when destroyed.
class ExclusiveFile {
 public:
  virtual ~ExclusiveFile() = default;
  virtual errx::Error SeekStart() = 0;
  // Cuts the file at the current position.
  virtual errx::Error Truncate() = 0;
  // Writes all of data.
  virtual errx::Error Write(const void* data, size_t n) = 0;
  virtual errx::Error Close() = 0;
};

// Opens the file, or creates it with `attributesIfNew`, with no sharing.
// A file someone else has open fails with a sharing violation. POSIX: that
// is checked when opening (a write lease cannot be had while another
// descriptor is open); programs that open the file afterwards are not
// kept out, except the stand-in's own opens and other callers of this
// function (an exclusive flock).
errx::Result<std::unique_ptr<ExclusiveFile>> OpenExclusive(const std::string& osPath,
                                                           unsigned attributesIfNew);

// The user's preferred interface languages, most preferred first ("fr-FR",
// "en-US"...). POSIX: LANGUAGE (colon list), else LC_ALL, LC_MESSAGES, LANG;
// "C"/"POSIX" and empty values are skipped.
errx::Result<std::vector<std::string>> GetUserPreferredUILanguage();

}  // namespace windowsx

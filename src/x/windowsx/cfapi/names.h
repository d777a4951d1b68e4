// Windows' rules for the name of a file or folder, as NTFS applies them to a
// name given through the Win32 layer: which names may not be created at all,
// and which two names are the same entry (NTFS compares names without
// letter case). Used by the cloud-filter stand-in so that a name Windows
// refuses is refused here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfapi::names {

enum class Verdict {
  kOk,
  kInvalid,   // a forbidden character, a device name, a trailing dot or space
  kTooLong,   // more than 255 UTF-16 units
  kNotAName,  // empty, ".", ".." or a path of several elements
};

// Checks one name (UTF-8) against the rules.
Verdict Check(std::string_view name);

// The name with its letters upper-cased as NTFS's case table does for the
// scripts it covers here (Latin, Greek, Cyrillic, Armenian, fullwidth Latin);
// two names with the same folded form name the same entry on Windows. Bytes
// that are not valid UTF-8 are kept as they are.
std::string Fold(std::string_view name);

}  // namespace cfapi::names

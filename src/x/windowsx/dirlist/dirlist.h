// Folder listings with each entry's kind, size, write time and attributes,
// read the way the platform gives them cheapest: on Windows the enumeration
// itself carries them (FindFirstFileExW); on POSIX one fstatat per entry,
// relative to the open folder, and the attributes the cloud-files stand-in
// shows (one attribute read).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "x/errx/errx.h"

namespace windowsx {

struct DirEntry {
  // Other: anything a sync must not follow or read: links and junctions,
  // devices, pipes, sockets.
  enum Kind : uint8_t { File, Dir, Other };
  std::string name;
  Kind kind = Other;
  uint64_t size = 0;  // files only
  std::chrono::system_clock::time_point modified{};  // files only
  // The file attributes and, when they hold FILE_ATTRIBUTE_REPARSE_POINT,
  // the reparse tag (else 0): what cfapi::CfGetPlaceholderStateFromAttributeTag
  // reads.
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
  // Set when the entry was listed but could not be read; the other fields
  // are then meaningless. An entry gone since the listing is left out.
  errx::Error err;
};

// The entries of the folder (without "." and ".."). A folder that does not
// exist fails with an error that Is(ErrFileNotFound()); so does a file.
errx::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The same facts for one item, without following a final link.
errx::Result<DirEntry> StatEntry(const std::string& path);

}  // namespace windowsx

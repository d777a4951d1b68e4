// Folder listings with each entry's kind, size and write time, read the way
// the platform gives them cheapest: on Windows the enumeration itself carries
// them (FindFirstFileExW); on POSIX one fstatat per entry, relative to the
// open folder.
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

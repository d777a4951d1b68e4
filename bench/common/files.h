// What a synced account folder holds, for the whole-process benchmarks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace benchx {

// Regular files under dir other than the special folders' desktop.ini.
inline size_t Files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->is_regular_file(ec) && it->path().filename() != "desktop.ini";
  }
  return n;
}

}  // namespace benchx

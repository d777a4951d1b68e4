// The page check of item store files, fed mutated small stores as whole
// files held in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/dbtools/lmdbcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)dbtools::CheckLMDBPages(
      [&](uint64_t at, size_t n, char* out) {
        if (at > size || n > size - at) return false;
        std::memcpy(out, data + at, n);
        return true;
      },
      size);
  return 0;
}

// The remote tree cache file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remotefs/remotefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = remotefs::DecodeCache(text);
  if (!tree) return 0;
  // A tree we loaded must save and load again.
  if (!remotefs::DecodeCache(remotefs::EncodeCache(*tree))) __builtin_trap();
  return 0;
}

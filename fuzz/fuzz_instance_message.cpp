// Messages on the instance channel, from any local program.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto item = msg::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!item) return 0;
  // A message we accept must encode and decode again.
  if (auto text = msg::Encode(*item)) {
    if (!msg::ParseMessage(*text)) __builtin_trap();
  }
  return 0;
}

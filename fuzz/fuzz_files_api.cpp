// The service's metadata answers: a file or a folder listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto item = api::DecodeMetadata(body);
  if (!item) return 0;
  // What decoded must encode and decode to the same kind.
  if (auto* f = dynamic_cast<const api::Folder*>(item->get())) {
    auto again = api::DecodeMetadata(api::ToJSON(*f).dump());
    if (!again || dynamic_cast<const api::Folder*>(again->get()) == nullptr) __builtin_trap();
  } else if (auto* i = dynamic_cast<const api::FileSystemItem*>(item->get())) {
    auto again = api::DecodeMetadata(api::ToJSON(*i).dump());
    if (!again || dynamic_cast<const api::FileSystemItem*>(again->get()) == nullptr)
      __builtin_trap();
  }
  return 0;
}

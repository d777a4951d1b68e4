// A stored token record and the JWT access token inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/users.h"
#include "x/encx/encx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = config::TokenFromJSON(text)) {
    // A record we read must survive being written back.
    auto again = config::TokenFromJSON(config::TokenToJSON(*t));
    if (!again) __builtin_trap();
    (void)t->Valid();
    (void)t->AuthorizationHeader();
  }
  if (auto segs = encx::JWTSegments(text)) {
    for (std::string_view s : *segs) (void)encx::Base64URLDecode(s);
  }
  (void)encx::Base64URLDecode(text);
  return 0;
}

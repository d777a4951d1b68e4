// Build settings of the program.
#pragma once

#include <cstddef>

namespace config {

// The version text stamped in at build time, e.g. "v1.1.5".
extern const char Version[];

// The domain of the shared public instance (individual accounts), e.g.
// "vantry.torvanel.eu".
extern const char DefaultDomain[];

// The largest instance-channel message, in bytes.
inline constexpr size_t MaxMessageSize = 1024;

}  // namespace config

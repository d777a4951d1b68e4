#include "config/version.h"

namespace config {

const char Version[] = VANTRY_VERSION;

}  // namespace config

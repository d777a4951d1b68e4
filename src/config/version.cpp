/*
 * Gives the build-time macros VANTRY_VERSION and VANTRY_DEFAULT_DOMAIN their single storage.
 */
#include "config/version.h"

namespace config {

const char Version[] = VANTRY_VERSION;
const char DefaultDomain[] = VANTRY_DEFAULT_DOMAIN;

}  // namespace config

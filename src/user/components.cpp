// The product's per-account components as the session makes them. Each
// component sets its entry here when it lands.
#include "user/user.h"

namespace user {

Components DefaultComponents() { return {}; }

}  // namespace user

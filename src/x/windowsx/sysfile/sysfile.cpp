#include "x/windowsx/sysfile/sysfile.h"

namespace windowsx {

errx::Error SetAsSystemFile(const std::string& osPath) {
  return SetFileAttributesValue(osPath, kHiddenSystemAttributes);
}

}  // namespace windowsx

#include "x/windowsx/sysfile/sysfile.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace windowsx {

errx::Error SetAsSystemFile(const std::string& osPath) {
  return SetFileAttributesValue(osPath, kHiddenSystemAttributes);
}

errx::Result<unsigned> GetFileAttributesValue(const std::string& osPath) {
  char buf[32];
  ssize_t n = ::getxattr(osPath.c_str(), kAttributesXattr, buf, sizeof buf - 1);
  if (n < 0) {
    if (errno == ENODATA) return 0u;
    return errx::Error::New("GetFileAttributes " + osPath + ": " + std::strerror(errno));
  }
  buf[n] = 0;
  return static_cast<unsigned>(std::strtoul(buf, nullptr, 10));
}

errx::Result<std::vector<std::string>> GetUserPreferredUILanguage() {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    // "fr_FR.UTF-8@euro" -> "fr-FR"
    v = v.substr(0, v.find_first_of(".@"));
    for (auto& c : v) {
      if (c == '_') c = '-';
    }
    if (v.empty() || v == "C" || v == "POSIX") return;
    for (auto& o : out) {
      if (o == v) return;
    }
    out.push_back(v);
  };
  if (const char* l = std::getenv("LANGUAGE"); l && *l) {
    std::string s(l);
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      add(s.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(name); v && *v) {
      add(v);
      break;
    }
  }
  return out;
}

}  // namespace windowsx

// Linux: the Secret Service when a session bus offers it, else the file vault.
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "x/logx/logx.h"
#include "x/windowsx/cred/credentials.h"

namespace windowsx {
namespace {

bool SessionBusAddressKnown() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  // The systemd user bus, which GDBus finds on its own.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    struct stat st {};
    return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0;
  }
  return false;
}

}  // namespace

std::shared_ptr<CredentialStore> OpenCredentialStore(const std::string& dataPath,
                                                     const logx::Logger& log) {
  errx::Error why;
  if (SessionBusAddressKnown()) {
    auto s = NewSecretServiceStore();
    if (s) return *s;
    why = s.error();
  } else {
    why = errx::Error::New("no session bus");
  }
  std::string path = dataPath + "/credentials.json";
  static std::once_flag warned;
  std::call_once(warned, [&] {
    log.Warn("Secret Service unavailable, keeping credentials in a private file",
             {logx::Str("path", path), logx::Err(why)});
  });
  return NewFileStore(std::move(path));
}

}  // namespace windowsx

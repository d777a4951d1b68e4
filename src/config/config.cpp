#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/users.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace config {

namespace {

errx::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return errx::Error::New("cannot determine the user's home folder");
}

std::string Join(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace

errx::Result<std::string> GetSystemDataPath() {
  auto home = HomeDir();
  if (!home) return home.error();
  return Join(*home, "Torvanel-Vantry");
}

errx::Result<std::string> GetUserStoragePath(const std::string& sub) {
  if (!IsGUID(sub)) return errx::Error::New("account subject is not a GUID: " + sub);
  auto data = GetSystemDataPath();
  if (!data) return data.error();
  return Join(*data, sub);
}

errx::Result<std::string> GetConfigFilePath() {
  auto data = GetSystemDataPath();
  if (!data) return data.error();
  return Join(*data, "config.json");
}

namespace {

// Defaults, overlaid by the first JSON value of the file when it decodes.
Config getConfig(const std::string& path) {
  Config c;
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;
  nlohmann::json j;
  try {
    in >> j;  // reads one value and leaves the rest unread
  } catch (const nlohmann::json::exception&) {
    return c;
  }
  if (j.is_object()) {
    auto it = j.find("force_home_file_local_storage");
    if (it != j.end() && it->is_boolean()) c.ForceHomeFileLocalStorage = it->get<bool>();
  }
  return c;
}

class configDB final : public ConfigDB {
 public:
  bool GetForceHomeFileLocalStorage() override {
    std::lock_guard<std::mutex> l(mu_);
    auto path = GetConfigFilePath();
    if (!path) return true;
    return getConfig(*path).ForceHomeFileLocalStorage;
  }

  errx::Error SetForceHomeFileLocalStorage(bool value) override {
    std::lock_guard<std::mutex> l(mu_);
    auto path = GetConfigFilePath();
    if (!path) return path.error();
    Config c = getConfig(*path);
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return errx::Error::New("open " + *path + ": " + std::strerror(errno));
    }
    c.ForceHomeFileLocalStorage = value;
    nlohmann::ordered_json j;
    j["force_home_file_local_storage"] = c.ForceHomeFileLocalStorage;
    std::string text = j.dump() + "\n";
    // Written from the start without truncating: a reader only ever takes the
    // first JSON value, so a longer earlier text left behind is harmless.
    errx::Error err;
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errx::Error::New("write " + *path + ": " + std::strerror(errno));
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errx::Error::New("close " + *path + ": " + std::strerror(errno));
    if (err) return err;
    (void)windowsx::SetAsSystemFile(*path);
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<ConfigDB> NewConfigDB() { return std::make_shared<configDB>(); }

}  // namespace config

// The file vault: used only when no Secret Service answers. The file holds
// the blobs as they are, so it is readable by its owner alone (0600, in a
// folder created 0700) and replaced atomically on every change.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"
#include "x/sysx/sysx.h"

#include "x/windowsx/cred/credentials.h"

namespace windowsx {

namespace {

errx::Error Errno(const std::string& what, const std::string& path) {
  return errx::Error::New(what + " " + path + ": " + std::strerror(errno));
}

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

errx::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (dir != "/" && dir != ".") {
    if (auto err = MkdirAll(Dir(dir))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  return {};
}

class fileStore final : public CredentialStore {
 public:
  explicit fileStore(std::string path) : path_(std::move(path)) {}

  errx::Result<std::vector<Credential>> Enumerate() override {
    std::lock_guard<std::mutex> l(mu_);
    auto lk = Lock(false);
    if (!lk) return lk.error();
    return Load();
  }

  errx::Result<std::string> Read(const std::string& target) override {
    auto all = Enumerate();
    if (!all) return all.error();
    for (auto& c : *all) {
      if (c.TargetName == target) return c.Blob;
    }
    return ErrCredentialNotFound();
  }

  errx::Error Write(const std::string& target, std::string_view blob) override {
    if (auto err = CheckCredentialBlob(blob)) return err;
    return Modify([&](std::vector<Credential>& creds) -> errx::Error {
      for (auto& c : creds) {
        if (c.TargetName == target) {
          c.Blob = blob;
          return {};
        }
      }
      creds.push_back(Credential{target, std::string(blob)});
      return {};
    });
  }

  errx::Error Delete(const std::string& target) override {
    return Modify([&](std::vector<Credential>& creds) -> errx::Error {
      for (auto it = creds.begin(); it != creds.end(); ++it) {
        if (it->TargetName == target) {
          creds.erase(it);
          return {};
        }
      }
      return ErrCredentialNotFound();
    });
  }

  std::string Kind() const override { return "file"; }

 private:
  // Serialises processes on a lock file beside the vault.
  struct FileLock {
    int fd = -1;
    ~FileLock() {
      if (fd >= 0) ::close(fd);
    }
  };

  errx::Result<std::shared_ptr<FileLock>> Lock(bool create) {
    auto lk = std::make_shared<FileLock>();
    std::string p = path_ + ".lock";
    if (create) {
      if (auto err = MkdirAll(Dir(path_))) return err;
    }
    lk->fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (lk->fd < 0) {
      if (errno == ENOENT && !create) return lk;  // nothing stored yet
      return Errno("open", p);
    }
    while (::flock(lk->fd, create ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return Errno("flock", p);
    }
    return lk;
  }

  errx::Result<std::vector<Credential>> Load() {
    std::vector<Credential> out;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return out;
      return Errno("open", path_);
    }
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto err = Errno("read", path_);
        ::close(fd);
        return err;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The file holds tokens: the error never quotes it.
    auto j = jsonx::Parse(text);
    if (!j) return errx::Error::Wrap(j.error(), "credential file " + path_ + " is damaged");
    try {
      for (auto& e : j->at("credentials")) {
        out.push_back(Credential{e.at("target_name").get<std::string>(),
                                 e.at("blob").get<std::string>()});
      }
    } catch (const nlohmann::json::exception& e) {
      return errx::Error::New("credential file " + path_ + " is damaged: " + e.what());
    }
    return out;
  }

  template <class F>
  errx::Error Modify(F&& change) {
    std::lock_guard<std::mutex> l(mu_);
    auto lk = Lock(true);
    if (!lk) return lk.error();
    auto creds = Load();
    if (!creds) return creds.error();
    if (auto err = change(*creds)) return err;
    nlohmann::json arr = nlohmann::json::array();
    for (auto& c : *creds) arr.push_back({{"target_name", c.TargetName}, {"blob", c.Blob}});
    std::string text = nlohmann::json{{"credentials", arr}}.dump() + "\n";

    // Never through a link planted at the vault's name or beside it.
    return sysx::WriteFileReplacing(path_, text, 0600);
  }

  std::string path_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewFileStore(std::string path) {
  return std::make_shared<fileStore>(std::move(path));
}

}  // namespace windowsx

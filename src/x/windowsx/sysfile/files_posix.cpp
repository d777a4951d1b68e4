// POSIX side of the attribute and exclusive-open helpers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "x/windowsx/sysfile/sysfile.h"

namespace windowsx {
namespace {

errx::Error Failed(const std::string& call, const std::string& path, int err) {
  return errx::Error::New(call + " " + path + ": " + std::strerror(err));
}

class posixFile : public ExclusiveFile {
 public:
  posixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posixFile() override { (void)Close(); }

  errx::Error SeekStart() override {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Failed("SetFilePointer", path_, errno);
    return {};
  }
  errx::Error Truncate() override {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd_, at) != 0) return Failed("SetEndOfFile", path_, errno);
    return {};
  }
  errx::Error Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Failed("WriteFile", path_, errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  errx::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Failed("CloseHandle", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

errx::Error SetFileAttributesValue(const std::string& osPath, unsigned attributes) {
  std::string v = std::to_string(attributes);
  if (::setxattr(osPath.c_str(), kAttributesXattr, v.data(), v.size(), 0) != 0) {
    return Failed("SetFileAttributes", osPath, errno);
  }
  return {};
}

errx::Result<std::unique_ptr<ExclusiveFile>> OpenExclusive(const std::string& osPath,
                                                           unsigned attributesIfNew) {
  bool created = true, brokeOplock = false;
  int fd = ::open(osPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(osPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EWOULDBLOCK) {
      // An exclusive open of the cloud-files stand-in (a write lease) holds
      // it. Like an oplock on Windows it is broken by this open, which then
      // goes on once the holder has let the file go.
      brokeOplock = true;
      fd = ::open(osPath.c_str(), O_RDWR | O_CLOEXEC);
    } else if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (fd < 0) return Failed("CreateFile", osPath, errno);
  auto sharingViolation = [&] {
    ::close(fd);
    return errx::Error::New("CreateFile " + osPath +
                            ": The process cannot access the file because it is being used by "
                            "another process.");
  };
  // Share-none fails while any other descriptor has the file open: a write
  // lease is granted only when none has. A broken oplock was the only one
  // (a lease excludes every other open), whatever its holder has not closed
  // yet.
  if (!brokeOplock) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return sharingViolation();
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return sharingViolation();
    ::close(fd);
    return Failed("CreateFile", osPath, e);
  }
  if (created) {
    if (auto err = SetFileAttributesValue(osPath, attributesIfNew)) {
      ::close(fd);
      ::unlink(osPath.c_str());
      return err;
    }
  }
  return std::unique_ptr<ExclusiveFile>(new posixFile(fd, osPath));
}

errx::Error ClearFileAttributes(const std::string& osPath) {
  if (::removexattr(osPath.c_str(), kAttributesXattr) != 0 && errno != ENOENT && errno != ENODATA) {
    return errx::Error::New("SetFileAttributes " + osPath + ": " + std::strerror(errno));
  }
  return {};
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

// POSIX side of the attribute and exclusive-open helpers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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
  bool created = true;
  int fd = ::open(osPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(osPath.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return Failed("CreateFile", osPath, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return errx::Error::New("CreateFile " + osPath +
                              ": The process cannot access the file because it is being used "
                              "by another process.");
    }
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

}  // namespace windowsx

#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <pthread.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "x/sysx/sysx.h"

namespace sysx {
namespace {

errx::Error ErrnoError(std::string_view what, int e) {
  std::string s(what);
  s += ": ";
  s += std::strerror(e);
  return errx::Error::New(std::move(s));
}

}  // namespace

LocalTime ToLocalTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  LocalTime out;
  if (!localtime_r(&t, &tm)) return out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return out;
}

errx::Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

MD5::MD5() : ctx_(EVP_MD_CTX_new()) { Reset(); }
MD5::~MD5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void MD5::Reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr); }
void MD5::Update(const void* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
std::array<uint8_t, 16> MD5::Sum() const {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string StackTrace(int skip) {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** syms = backtrace_symbols(frames, n);
  if (!syms) return {};
  std::string out;
  for (int i = skip + 1; i < n; ++i) {
    out.push_back('\t');
    out.append(syms[i]);
    out.push_back('\n');
  }
  std::free(syms);
  return out;
}

errx::Error LastError(std::string_view what) { return ErrnoError(what, errno); }

std::string SystemErrorText(int code) { return std::strerror(code); }

size_t PageSize() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

errx::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return errx::Error::New("user: Current not implemented on this system: no home directory");
}

std::string TempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

// ---- File ----

errx::Result<File> File::Open(const std::string& path, unsigned flags, unsigned mode) {
  int o = O_CLOEXEC;
  if ((flags & ForRead) && (flags & (ForWrite | Append)))
    o |= O_RDWR;
  else if (flags & (ForWrite | Append))
    o |= O_WRONLY;
  else
    o |= O_RDONLY;
  if (flags & Create) o |= O_CREAT;
  if (flags & Truncate) o |= O_TRUNC;
  if (flags & Append) o |= O_APPEND;
  if (flags & OwnFileOnly) o |= O_NOFOLLOW;
  if ((flags & Create) && (flags & Exclusive)) o |= O_EXCL;
  int fd = ::open(path.c_str(), o, mode);
  if (fd < 0) return ErrnoError("open " + path, errno);
  if (flags & OwnFileOnly) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return errx::Error::New("open " + path + ": not a file of the current user");
    }
  }
  return File(fd, true, path);
}

File File::Stdout() { return File(1, false, "stdout"); }

File File::Stderr() { return File(2, false, "stderr"); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    owned_ = o.owned_;
    path_ = std::move(o.path_);
    o.h_ = kNone;
  }
  return *this;
}

File::~File() { (void)Close(); }

errx::Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(h_), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return ErrnoError("read " + path_, errno);
  }
}

errx::Error File::WriteAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(static_cast<int>(h_), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path_, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

errx::Error File::Rewind() {
  if (::lseek(static_cast<int>(h_), 0, SEEK_SET) < 0) return ErrnoError("seek " + path_, errno);
  return {};
}

errx::Result<File::Info> File::Stat() {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return ErrnoError("stat " + path_, errno);
  Info i;
  i.size = st.st_size;
  i.modUnixNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return i;
}

errx::Error File::Sync() {
  if (::fsync(static_cast<int>(h_)) != 0) return ErrnoError("fsync " + path_, errno);
  return {};
}

errx::Error File::Close() {
  if (h_ == kNone) return {};
  int fd = static_cast<int>(h_);
  h_ = kNone;
  if (!owned_) return {};
  if (::close(fd) != 0) return ErrnoError("close " + path_, errno);
  return {};
}

// ---- FileLock ----

const errx::Error& ErrLockBusy() {
  static const errx::Error e = errx::Error::New("the file is locked by another holder");
  return e;
}

errx::Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path, errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new FileLock(fd));
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ErrLockBusy();
    return ErrnoError("flock " + path, e);
  }
}

FileLock::~FileLock() { ::close(static_cast<int>(h_)); }

// ---- names ----

errx::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename " + from, errno);
  return {};
}

errx::Result<bool> IsLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return ErrnoError("stat " + path, errno);
  }
  return S_ISLNK(st.st_mode);
}

errx::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// ---- threads ----

namespace {
void* runThreadFn(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

errx::Error RunOnThreadWithStack(size_t stackBytes, const std::function<void()>& fn) {
  // Like CreateThread, a size below the minimum becomes the minimum, and the size is a
  // whole number of pages.
  size_t page = PageSize();
  size_t size = std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return ErrnoError("pthread_attr_init", e);
  int e = pthread_attr_setstacksize(&attr, size);
  pthread_t t;
  if (e == 0) e = pthread_create(&t, &attr, runThreadFn, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (e != 0) return ErrnoError("pthread_create", e);
  if (int je = pthread_join(t, nullptr); je != 0) return ErrnoError("pthread_join", je);
  return {};
}

}  // namespace sysx

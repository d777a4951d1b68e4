#include <fcntl.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "x/windowsx/process/process.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {

const errx::Error& ErrProfileFile() {
  static const errx::Error e = errx::Error::New("cannot create the profile file");
  return e;
}

const errx::Error& ErrProfilerUnavailable() {
  static const errx::Error e = errx::Error::New("CPU profiling is not available in this build");
  return e;
}

// A terminal's program already has its standard streams.
void AttachParentConsole() {}

namespace {

// A folder (not a link to one) of the current user that nobody else may
// write into: no one else can plant a file or a link at a name we use.
// `others` are the permission bits that must be clear.
bool OwnClosedFolder(const std::string& dir, mode_t others) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & others) == 0;
}

}  // namespace

errx::Result<std::string> UserTempDir() {
  // Taken from the environment only when as safe as our own folder below;
  // otherwise (a shared /tmp, a folder of another user) the fallback.
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v == '/' && OwnClosedFolder(v, S_IWGRP | S_IWOTH)) return std::string(v);
  }
  // /tmp is shared: a folder of our own, closed to others, checked after
  // making it in case someone else made it first.
  std::string dir = "/tmp/vantry-desktop-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoCallError("mkdir " + dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoCallError("stat " + dir, errno);
  if (!OwnClosedFolder(dir, 077)) {
    return errx::Error::New("unsafe temporary folder " + dir +
                            ": it must be a folder of the current user closed to others");
  }
  return dir;
}

namespace {

int g_sigPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_sigPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::shared_ptr<syncx::Chan<Termination>> NotifyTermination() {
  static std::mutex mu;
  static std::shared_ptr<syncx::Chan<Termination>> ch;
  std::lock_guard<std::mutex> l(mu);
  if (ch) return ch;
  ch = std::make_shared<syncx::Chan<Termination>>(1);
  if (::pipe2(g_sigPipe, O_CLOEXEC) != 0) return ch;
  // The handler only writes a byte; a reader thread turns it into a value
  // on the queue. Handlers (unlike a blocked mask) do not pass on to
  // programs we start.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([c = ch] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(g_sigPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      c->TrySend(b == SIGINT ? Termination::Interrupt : Termination::Terminate);
    }
  }).detach();
  return ch;
}

namespace {
std::mutex g_profMu;
int g_profFd = -1;
bool g_profiling = false;
}  // namespace

errx::Error StartCPUProfile(const std::string& path) {
  std::lock_guard<std::mutex> l(g_profMu);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errx::Error::WithCause(ErrProfileFile(), "open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return errx::Error::WithCause(ErrProfileFile(), "open " + path + ": not a file of the current user");
  }
  // The profiler opens a path; this one names the file just checked, so
  // nothing can swap it in between.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!ProfilerStart(self.c_str())) {
    ::close(fd);
    return errx::Error::New("the CPU profiler did not start");
  }
  g_profFd = fd;
  g_profiling = true;
  return {};
}

void StopCPUProfile() {
  std::lock_guard<std::mutex> l(g_profMu);
  if (!g_profiling) return;
  ProfilerStop();
  ::close(g_profFd);
  g_profFd = -1;
  g_profiling = false;
}

}  // namespace windowsx

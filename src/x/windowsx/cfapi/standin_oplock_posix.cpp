// The cloud-filter stand-in: opportunistic opens and the handles they give
// (see standin.h).
//
// CfOpenFileWithOplock with CF_OPEN_FILE_FLAG_EXCLUSIVE opens "share none"
// with a read-handle oplock: it fails with a sharing violation while another
// handle has the file open for data, and another program's open breaks it;
// the platform then closes the handle as soon as no call uses it and the
// other program's open goes on. Here that is a write lease (F_SETLEASE):
// it cannot be taken while another descriptor is open, and another open
// breaks it. The kernel tells the holder with a signal; a handler passes the
// descriptor to a thread that gives the lease up (F_UNLCK), after which the
// other program's open proceeds and every later call on the handle fails
// with ERROR_OPLOCK_HANDLE_CLOSED. Folders cannot hold leases: an exclusive
// open of a folder excludes only the stand-in's own opens (flock).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

namespace {

// The signal of a lease break: a real-time one, so that breaks queue up and
// carry their descriptor; far from the low ones that libraries take.
int LeaseSignal() { return SIGRTMAX - 3; }

int g_breakPipe[2] = {-1, -1};

void OnLeaseBreak(int, siginfo_t* si, void*) {
  int saved = errno;
  int fd = si->si_fd;
  (void)!::write(g_breakPipe[1], &fd, sizeof fd);
  errno = saved;
}

// Installs the handler and starts the thread that answers breaks, once.
bool StartLeaseThread() {
  static const bool started = [] {
    if (::pipe2(g_breakPipe, O_CLOEXEC) != 0) return false;
    ::fcntl(g_breakPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_sigaction = OnLeaseBreak;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(LeaseSignal(), &sa, nullptr) != 0) return false;
    std::thread([] {
      for (;;) {
        int fd;
        ssize_t n = ::read(g_breakPipe[0], &fd, sizeof fd);
        if (n == sizeof fd) {
          CF().LeaseBroken(fd);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();  // lives as long as the process, like the filter
    return true;
  }();
  return started;
}

int DevNull() {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

HandleUse::HandleUse(P::HANDLE hh) : h_(H(hh)) {
  if (!h_) {
    status_ = kE_HANDLE;
    return;
  }
  ++h_->uses;
  if (h_->broken) status_ = kOplockHandleClosed;
}

HandleUse::~HandleUse() {
  if (h_ && --h_->uses == 0 && h_->broken) CF().Acknowledge(*h_);
}

int WritableFd(const SHandle& h) {
  if (h.writable) return ::fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
  return CF().QuietOpen(ProcPath(h.fd), O_WRONLY);
}

bool CloudFilter::InUseByOthers(const SHandle& h) {
  if (h.leased) return false;  // nobody else can have it open
  // A write lease is granted only while no other open file is on it; a
  // duplicate of the handle's own descriptor is no other.
  int fd = h.pathOnly ? QuietOpen(ProcPath(h.fd), O_RDONLY) : fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0 || !StartLeaseThread()) {
    if (fd >= 0) close(fd);
    return false;
  }
  fcntl(fd, F_SETSIG, LeaseSignal());  // a break meanwhile must not end the process
  bool inUse = false;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    inUse = errno == EAGAIN || errno == EWOULDBLOCK;
  }
  close(fd);
  return inUse;
}

HRESULT CloudFilter::OpenWithOplock(P::PCWSTR path, uint32_t flags, P::HANDLE* out) {
  if (!path || !out) return kHrInvalidArg;
  std::string p = text::FromUTF16Z(path);
  const bool exclusive = flags & CF_OPEN_FILE_FLAG_EXCLUSIVE;
  // Non-blocking: an open that meets another handle's lease fails at once
  // (a sharing violation) instead of waiting for the break.
  int fd = QuietOpen(p, O_RDWR | O_NONBLOCK);
  bool writable = fd >= 0;
  // The stand-in writes data through the handle; read access is what the
  // caller asked for unless it asked for write access.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY) &&
      !(flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS)) {
    fd = QuietOpen(p, O_RDONLY | O_NONBLOCK);
  }
  if (fd < 0 && errno == EISDIR) {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    writable = false;
    if (fd >= 0 && ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
      int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? kHrSharingViolation : FromErrno(e);
    }
  }
  if (fd < 0) return FromErrno(errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* h = new SHandle;
  h->fd = fd;
  h->writable = writable;
  struct stat st;
  if (exclusive && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!StartLeaseThread()) {
      delete h;
      ::close(fd);
      return kE_FAIL;
    }
    ::fcntl(fd, F_SETSIG, LeaseSignal());
    {
      std::lock_guard<std::mutex> l(leaseMu_);
      leased_[fd] = h;
    }
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) < 0) {
      int e = errno;
      {
        std::lock_guard<std::mutex> l(leaseMu_);
        leased_.erase(fd);
      }
      // Another descriptor is open: share-none is refused. A file system
      // without leases gets the stand-in's own exclusion instead.
      if (e == EINVAL || e == ENOLCK) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          *out = h;
          return kHrOk;
        }
        e = errno;
      }
      delete h;
      ::close(fd);
      return (e == EAGAIN || e == EWOULDBLOCK) ? kHrSharingViolation : FromErrno(e);
    }
    h->leased = true;
    LeaseHeld(fd, true);
  }
  *out = h;
  return kHrOk;
}

void CloudFilter::LeaseBroken(int fd) {
  SHandle* h;
  {
    std::lock_guard<std::mutex> l(leaseMu_);
    auto it = leased_.find(fd);
    if (it == leased_.end()) return;
    h = it->second;
    // A signal left over from an earlier file at this number: that lease
    // is intact.
    if (::fcntl(fd, F_GETLEASE) == F_WRLCK) return;
    h->broken = true;
    if (h->uses != 0) return;  // the call using it acknowledges
  }
  Acknowledge(*h);
}

void CloudFilter::Acknowledge(SHandle& h) {
  std::lock_guard<std::mutex> l(leaseMu_);
  auto it = leased_.find(h.fd);
  if (it == leased_.end() || it->second != &h) return;  // done already
  leased_.erase(it);
  LeaseHeld(h.fd, false);
  ::fcntl(h.fd, F_SETLEASE, F_UNLCK);
  // The file is let go; the number stays taken until the handle is closed.
  ::dup3(DevNull(), h.fd, O_CLOEXEC);
  h.writable = false;
}

void CloudFilter::CloseHandle(P::HANDLE hh) {
  SHandle* h = H(hh);
  if (!h) return;
  if (h->leased) {
    std::lock_guard<std::mutex> l(leaseMu_);
    if (leased_.erase(h->fd)) LeaseHeld(h->fd, false);
  }
  ::close(h->fd);
  h->fd = -1;
  h->magic = 0;
  delete h;
}

}  // namespace cfapi::standin::impl

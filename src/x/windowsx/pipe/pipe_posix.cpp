#include "x/windowsx/pipe/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "x/windowsx/sys/sys.h"

namespace windowsx {

namespace {

// Every message travels as one packet behind a one-byte header, so that an
// empty message (which a message-mode pipe delivers as a read of 0 bytes) is
// not mistaken for the end of the stream, which a packet of 0 bytes is.
constexpr char kMessageHeader = 0x01;
// Largest message: the socket carries a message as one packet; a read takes
// a longer message than its buffer in several pieces, as a message-mode pipe
// does.
constexpr size_t kMaxMessage = 64 * 1024;

errx::Error AccessDenied(std::string_view why) {
  return errx::Error::WithCause(
      ErrAccessDenied(), std::string(ErrAccessDenied().Text()) + " (" + std::string(why) + ")");
}

bool PeerIsUs(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// A directory only the current user can use, for the socket.
errx::Result<std::string> RuntimeDir() {
  std::string dir;
  bool ours = false;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    dir = x;
  } else {
    dir = "/tmp/vantry-desktop-" + std::to_string(::getuid());
    ours = true;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoCallError("mkdir " + dir, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ErrnoCallError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (ours && (st.st_mode & 077) != 0)) {
    return errx::Error::New("unsafe runtime directory " + dir +
                            ": it must be a directory of the current user closed to others");
  }
  return dir;
}

errx::Error FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errx::Error::New("pipe path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return {};
}

int PollTimeout(syncx::TimePoint deadline) {
  if (deadline == syncx::TimePoint{}) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wake-up never comes before the deadline.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// An fd shared by blocking calls and Close: Close wakes every call through
// an eventfd and closes the fd once none is inside.
class Guarded {
 public:
  Guarded(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Guarded() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  int fd() const { return fd_; }

  // Enter/Leave bracket a blocking call.
  bool Enter() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    ++busy_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    if (--busy_ == 0) cv_.notify_all();
  }
  // Waits until fd is ready for `events` or the deadline passes or Close.
  errx::Error Wait(short events, syncx::TimePoint deadline) {
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, PollTimeout(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoCallError("poll", errno);
      }
      if (p[1].revents) return ErrPipeClosed();
      if (n == 0) return ErrTimeout();
      return {};
    }
  }
  bool Close() {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    cv_.wait(l, [&] { return busy_ == 0; });
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool closed_ = false;
};

class Conn : public PipeConn {
 public:
  Conn(int fd, std::string path) : g_(fd), path_(std::move(path)) {}
  ~Conn() override { g_.Close(); }

  errx::Result<size_t> Read(void* buf, size_t n) override {
    if (!g_.Enter()) return ErrPipeClosed();
    struct Leave {
      Guarded& g;
      ~Leave() { g.Leave(); }
    } leave{g_};
    std::lock_guard<std::mutex> rl(readMu_);
    if (pendingOff_ < pending_.size()) return TakePending(buf, n);
    for (;;) {
      if (auto err = g_.Wait(POLLIN, readDeadline_.Get())) return err;
      pending_.resize(kMaxMessage + 1);
      ssize_t got = ::recv(g_.fd(), pending_.data(), pending_.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ECONNRESET) return ErrEOF();
        return ErrnoCallError("recv", errno);
      }
      if (got == 0) return ErrEOF();
      if (pending_[0] != kMessageHeader) return errx::Error::New("malformed pipe message");
      pending_.resize(static_cast<size_t>(got));
      pendingOff_ = 1;
      return TakePending(buf, n);
    }
  }

  errx::Result<size_t> Write(const void* buf, size_t n) override {
    if (!g_.Enter()) return ErrPipeClosed();
    struct Leave {
      Guarded& g;
      ~Leave() { g.Leave(); }
    } leave{g_};
    if (n > kMaxMessage) return errx::Error::New("message too long");
    std::lock_guard<std::mutex> wl(writeMu_);
    for (;;) {
      if (auto err = g_.Wait(POLLOUT, writeDeadline_.Get())) return err;
      char header = kMessageHeader;
      iovec iov[2] = {{&header, 1}, {const_cast<void*>(buf), n}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n == 0 ? 1 : 2;
      ssize_t sent = ::sendmsg(g_.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return ErrnoCallError("send", errno);
      }
      return n;
    }
  }

  errx::Error Close() override { return g_.Close() ? errx::Error{} : ErrPipeClosed(); }
  std::string LocalAddr() const override { return path_; }
  std::string RemoteAddr() const override { return path_; }
  errx::Error SetDeadline(syncx::TimePoint t) override {
    readDeadline_.Set(t);
    writeDeadline_.Set(t);
    return {};
  }
  errx::Error SetReadDeadline(syncx::TimePoint t) override {
    readDeadline_.Set(t);
    return {};
  }
  errx::Error SetWriteDeadline(syncx::TimePoint t) override {
    writeDeadline_.Set(t);
    return {};
  }

 private:
  errx::Result<size_t> TakePending(void* buf, size_t n) {
    size_t k = std::min(n, pending_.size() - pendingOff_);
    std::memcpy(buf, pending_.data() + pendingOff_, k);
    pendingOff_ += k;
    return k;
  }

  struct Deadline {
    syncx::TimePoint Get() const {
      std::lock_guard<std::mutex> l(mu);
      return t;
    }
    void Set(syncx::TimePoint v) {
      std::lock_guard<std::mutex> l(mu);
      t = v;
    }
    mutable std::mutex mu;
    syncx::TimePoint t{};
  };

  Guarded g_;
  const std::string path_;
  std::mutex readMu_, writeMu_;
  std::vector<char> pending_;
  size_t pendingOff_ = 0;
  Deadline readDeadline_, writeDeadline_;
};

class Listener : public PipeListener {
 public:
  Listener(int fd, int lockFd, std::string path, dev_t dev, ino_t ino)
      : g_(fd), lockFd_(lockFd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~Listener() override { Close(); }

  errx::Result<std::shared_ptr<PipeConn>> Accept() override {
    if (!g_.Enter()) return ErrPipeClosed();
    struct Leave {
      Guarded& g;
      ~Leave() { g.Leave(); }
    } leave{g_};
    for (;;) {
      if (auto err = g_.Wait(POLLIN, {})) return err;
      int c = ::accept4(g_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return ErrnoCallError("accept", errno);
      }
      if (!PeerIsUs(c)) {
        ::close(c);  // another user: refused, as the pipe's DACL refuses it
        continue;
      }
      return std::shared_ptr<PipeConn>(std::make_shared<Conn>(c, path_));
    }
  }

  errx::Error Close() override {
    if (!g_.Close()) return ErrPipeClosed();
    // Remove the socket only if it is still ours, then let others serve.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
    ::close(lockFd_);
    return {};
  }
  std::string Addr() const override { return path_; }

 private:
  Guarded g_;
  int lockFd_;
  const std::string path_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace

errx::Result<std::string> getPipePath() {
  auto sid = CurrentUserSID();
  if (!sid) return sid.error();
  auto dir = RuntimeDir();
  if (!dir) return dir.error();
  return *dir + "/" + *sid + "-" + PipeName;
}

errx::Result<std::shared_ptr<PipeListener>> ServePath(const std::string& path) {
  sockaddr_un addr;
  if (auto err = FillAddr(path, addr)) return err;
  // The lock says which process serves the pipe; the kernel drops it when
  // that process dies, which is how a stale socket is told from a live one.
  std::string lockPath = path + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    if (errno == EACCES || errno == EPERM || errno == ELOOP)
      return AccessDenied("lock file " + lockPath);
    return ErrnoCallError("open " + lockPath, errno);
  }
  struct stat lst {};
  if (::fstat(lockFd, &lst) != 0 || lst.st_uid != ::getuid()) {
    ::close(lockFd);
    return AccessDenied("lock file " + lockPath + " belongs to another user");
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    if (e == EWOULDBLOCK) return AccessDenied("another instance serves " + path);
    return ErrnoCallError("flock " + lockPath, e);
  }
  auto fail = [&](errx::Error err) -> errx::Result<std::shared_ptr<PipeListener>> {
    ::close(lockFd);
    return err;
  };

  // A socket left behind by a crashed instance goes; anything else stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(AccessDenied(path + " exists and is not a socket"));
    if (st.st_uid != ::getuid()) return fail(AccessDenied(path + " belongs to another user"));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(ErrnoCallError("unlink " + path, errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoCallError("socket", errno));
  // Bind under a temporary name, restrict it, then move it in place, so the
  // pipe is never reachable with a wider mode.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  sockaddr_un taddr;
  if (auto err = FillAddr(tmp, taddr)) {
    ::close(fd);
    return fail(err);
  }
  ::unlink(tmp.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&taddr), sizeof taddr) != 0 ||
      ::chmod(tmp.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(ErrnoCallError("create pipe " + path, e));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(ErrnoCallError("stat " + path, e));
  }
  return std::shared_ptr<PipeListener>(
      std::make_shared<Listener>(fd, lockFd, path, st.st_dev, st.st_ino));
}

errx::Result<std::shared_ptr<PipeConn>> ConnectPath(const std::string& path,
                                                    std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (auto err = FillAddr(path, addr)) return err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Non-blocking, so that a full queue of a busy pipe fails the attempt
    // instead of blocking past the time-out.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ErrnoCallError("socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Never hand a message (it may carry a sign-in code) to another user.
      if (!PeerIsUs(fd)) {
        ::close(fd);
        return AccessDenied(path + " is served by another user");
      }
      return std::shared_ptr<PipeConn>(std::make_shared<Conn>(fd, path));
    }
    int e = errno;
    ::close(fd);
    // Only a pipe whose instances are all busy is waited for; one that no
    // instance serves (no socket, or one left by a crashed instance) fails at
    // once with "file not found", as WaitNamedPipe does.
    if (e == ECONNREFUSED) e = ENOENT;
    bool busy = e == EAGAIN || e == EINTR;
    if (!busy || std::chrono::steady_clock::now() >= deadline) {
      if (e == EACCES || e == EPERM) return AccessDenied(path);
      return ErrnoCallError("connect " + path, e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace windowsx

// The instance channel as a Windows named pipe: message mode, the first
// instance created with FILE_FLAG_FIRST_PIPE_INSTANCE (a second server is
// refused with ERROR_ACCESS_DENIED), a DACL from the SDDL granting the
// current user alone, overlapped I/O so that deadlines and Close can end a
// pending read, write or accept.
#include "x/windowsx/pipe/pipe.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>
// after windows.h
#include <sddl.h>

namespace windowsx {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kMaxMessage = 64 * 1024;

errx::Error AccessDenied(std::string_view why) {
  return errx::Error::WithCause(ErrAccessDenied(),
                                std::string(ErrAccessDenied().Text()) + " (" + std::string(why) + ")");
}

DWORD WaitMs(syncx::TimePoint deadline) {
  if (deadline == syncx::TimePoint{}) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wake-up never comes before the deadline.
  return static_cast<DWORD>(std::min<int64_t>(left.count() + 1, 0x7ffffffe));
}

// A handle shared by blocking calls and Close: Close wakes every call
// through an event and closes the handle once none is inside.
class Guarded {
 public:
  explicit Guarded(HANDLE h) : h_(h), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Guarded() {
    Close();
    if (wake_) CloseHandle(wake_);
  }
  HANDLE h() const { return h_; }
  HANDLE wake() const { return wake_; }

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
  // Runs `before` (a disconnect) once every call has left, then closes.
  bool Close(void (*before)(HANDLE) = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    SetEvent(wake_);
    cv_.wait(l, [&] { return busy_ == 0; });
    if (h_ != INVALID_HANDLE_VALUE) {
      if (before) before(h_);
      CloseHandle(h_);
      h_ = INVALID_HANDLE_VALUE;
    }
    return true;
  }

 private:
  HANDLE h_;
  HANDLE wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool closed_ = false;
};

struct Leave {
  Guarded& g;
  ~Leave() { g.Leave(); }
};

// One overlapped operation: started by `start`, then waited for until it
// completes, the deadline passes (it is cancelled: ErrTimeout) or Close.
// Gives the bytes moved and the operation's own error code.
struct Result {
  DWORD bytes = 0;
  DWORD code = ERROR_SUCCESS;
  errx::Error err;  // timeout or closed
};

template <class Start>
Result Overlapped(Guarded& g, syncx::TimePoint deadline, Start start) {
  Result r;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) {
    r.code = GetLastError();
    return r;
  }
  if (start(&ov)) {
    GetOverlappedResult(g.h(), &ov, &r.bytes, FALSE);
    CloseHandle(ov.hEvent);
    return r;
  }
  DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) {
    r.code = e;
    // A piece of a longer message, done at once: its bytes are in the buffer.
    if (e == ERROR_MORE_DATA) GetOverlappedResult(g.h(), &ov, &r.bytes, FALSE);
    CloseHandle(ov.hEvent);
    return r;
  }
  HANDLE events[2] = {ov.hEvent, g.wake()};
  DWORD w = WaitForMultipleObjects(2, events, FALSE, WaitMs(deadline));
  if (w != WAIT_OBJECT_0) {
    // Cancelled, but it may have completed meanwhile: its result stands.
    CancelIoEx(g.h(), &ov);
  }
  if (!GetOverlappedResult(g.h(), &ov, &r.bytes, TRUE)) {
    r.code = GetLastError();
    if (r.code == ERROR_OPERATION_ABORTED) r.err = w == WAIT_OBJECT_0 + 1 ? ErrPipeClosed() : ErrTimeout();
  }
  CloseHandle(ov.hEvent);
  return r;
}

bool IsEnd(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

class Conn : public PipeConn {
 public:
  Conn(HANDLE h, std::string path, bool server) : g_(h), path_(std::move(path)), server_(server) {}
  ~Conn() override { Close(); }

  errx::Result<size_t> Read(void* buf, size_t n) override {
    if (!g_.Enter()) return ErrPipeClosed();
    Leave leave{g_};
    std::lock_guard<std::mutex> rl(readMu_);
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, kMaxMessage));
    Result r = Overlapped(g_, readDeadline_.Get(), [&](OVERLAPPED* ov) {
      return ReadFile(g_.h(), buf, want, nullptr, ov) != 0;
    });
    if (r.err) return r.err;
    // A message longer than the buffer arrives in pieces, as the POSIX
    // side hands it out.
    if (r.code == ERROR_SUCCESS || r.code == ERROR_MORE_DATA) return static_cast<size_t>(r.bytes);
    if (IsEnd(r.code)) return ErrEOF();
    return CallError("ReadFile " + path_, Win32Error(r.code));
  }

  errx::Result<size_t> Write(const void* buf, size_t n) override {
    if (!g_.Enter()) return ErrPipeClosed();
    Leave leave{g_};
    if (n > kMaxMessage) return errx::Error::New("message too long");
    std::lock_guard<std::mutex> wl(writeMu_);
    Result r = Overlapped(g_, writeDeadline_.Get(), [&](OVERLAPPED* ov) {
      return WriteFile(g_.h(), buf, static_cast<DWORD>(n), nullptr, ov) != 0;
    });
    if (r.err) return r.err;
    if (r.code == ERROR_SUCCESS) return static_cast<size_t>(r.bytes);
    if (IsEnd(r.code)) return ErrEOF();
    return CallError("WriteFile " + path_, Win32Error(r.code));
  }

  errx::Error Close() override {
    // The server side lets its instance go so that the client sees the end.
    auto disconnect = server_ ? +[](HANDLE h) { DisconnectNamedPipe(h); } : nullptr;
    return g_.Close(disconnect) ? errx::Error{} : ErrPipeClosed();
  }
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
  const bool server_;
  std::mutex readMu_, writeMu_;
  Deadline readDeadline_, writeDeadline_;
};

// The pipe's security: the SDDL's protected DACL for the current user.
class Security {
 public:
  errx::Error Init() {
    auto sddl = getSDDLString();
    if (!sddl) return sddl.error();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sysx::Widen(*sddl).c_str(), SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      return LastCallError("ConvertStringSecurityDescriptorToSecurityDescriptor");
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return {};
  }
  ~Security() {
    if (sd_) LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* attrs() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

HANDLE NewInstance(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, MaxMessageSize, MaxMessageSize, 0,
                          sa);
}

class Listener : public PipeListener {
 public:
  Listener(std::unique_ptr<Security> sec, std::wstring name, std::string path, HANDLE first)
      : sec_(std::move(sec)), name_(std::move(name)), path_(std::move(path)), cur_(first) {}
  ~Listener() override { Close(); }

  errx::Result<std::shared_ptr<PipeConn>> Accept() override {
    if (!g_.Enter()) return ErrPipeClosed();
    Leave leave{g_};
    std::lock_guard<std::mutex> al(acceptMu_);
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!ov.hEvent) return LastCallError("CreateEvent");
      DWORD code = ConnectNamedPipe(cur_, &ov) ? ERROR_SUCCESS : GetLastError();
      if (code == ERROR_IO_PENDING) {
        HANDLE events[2] = {ov.hEvent, g_.wake()};
        DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) CancelIoEx(cur_, &ov);
        DWORD n = 0;
        code = GetOverlappedResult(cur_, &ov, &n, TRUE) ? ERROR_SUCCESS : GetLastError();
      }
      CloseHandle(ov.hEvent);
      if (code == ERROR_OPERATION_ABORTED) return ErrPipeClosed();
      // A client that came and went before the wait: wait for the next one.
      if (code == ERROR_NO_DATA) {
        DisconnectNamedPipe(cur_);
        continue;
      }
      if (code != ERROR_SUCCESS && code != ERROR_PIPE_CONNECTED) {
        return CallError("ConnectNamedPipe " + path_, Win32Error(code));
      }
      // The next client's instance is made before this one is handed over,
      // so the name never disappears while the listener is open.
      HANDLE more = NewInstance(name_, sec_->attrs(), false);
      if (more == INVALID_HANDLE_VALUE) {
        auto err = LastCallError("CreateNamedPipe " + path_);
        DisconnectNamedPipe(cur_);
        return err;
      }
      HANDLE conn = cur_;
      cur_ = more;
      return std::shared_ptr<PipeConn>(std::make_shared<Conn>(conn, path_, true));
    }
  }

  errx::Error Close() override {
    if (!g_.Close()) return ErrPipeClosed();
    std::lock_guard<std::mutex> al(acceptMu_);
    if (cur_ != INVALID_HANDLE_VALUE) {
      CloseHandle(cur_);
      cur_ = INVALID_HANDLE_VALUE;
    }
    return {};
  }
  std::string Addr() const override { return path_; }

 private:
  std::unique_ptr<Security> sec_;
  const std::wstring name_;
  const std::string path_;
  Guarded g_{INVALID_HANDLE_VALUE};  // wake-up and callers only
  std::mutex acceptMu_;
  HANDLE cur_;  // the instance the next client connects to
};

// The user the process at the other end of a client handle runs as is us:
// a pipe of this name created by someone else first must not get a message
// (it may carry a sign-in code).
errx::Error CheckServerIsUs(HANDLE pipe, const std::string& path) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return LastCallError("GetNamedPipeServerProcessId");
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return AccessDenied(path + " is served by a process this user cannot inspect");
  HANDLE token = nullptr;
  BOOL ok = OpenProcessToken(proc, TOKEN_QUERY, &token);
  CloseHandle(proc);
  if (!ok) return AccessDenied(path + " is served by a process this user cannot inspect");
  auto sidOf = [](HANDLE t, std::string& buf) -> PSID {
    DWORD n = 0;
    GetTokenInformation(t, TokenUser, nullptr, 0, &n);
    buf.assign(n ? n : 1, '\0');
    if (!GetTokenInformation(t, TokenUser, buf.data(), n, &n)) return nullptr;
    return reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  };
  std::string theirs, ours;
  PSID theirSid = sidOf(token, theirs);
  CloseHandle(token);
  HANDLE self = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &self)) return LastCallError("OpenProcessToken");
  PSID ourSid = sidOf(self, ours);
  CloseHandle(self);
  if (!theirSid || !ourSid || !EqualSid(theirSid, ourSid)) return AccessDenied(path + " is served by another user");
  return {};
}

}  // namespace

errx::Result<std::string> getPipePath() {
  auto sid = CurrentUserSID();
  if (!sid) return sid.error();
  return std::string(kPipePrefix) + *sid + "-" + PipeName;
}

errx::Result<std::shared_ptr<PipeListener>> ServePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return ErrInvalidParameter();
  auto sec = std::make_unique<Security>();
  if (auto err = sec->Init()) return err;
  std::wstring name = sysx::Widen(path);
  HANDLE h = NewInstance(name, sec->attrs(), true);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) return AccessDenied("another instance serves " + path);
    return CallError("CreateNamedPipe " + path, Win32Error(e));
  }
  return std::shared_ptr<PipeListener>(std::make_shared<Listener>(std::move(sec), std::move(name), path, h));
}

errx::Result<std::shared_ptr<PipeConn>> ConnectPath(const std::string& path, std::chrono::milliseconds timeout) {
  if (path.find('\0') != std::string::npos) return ErrInvalidParameter();
  const std::wstring name = sysx::Widen(path);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who we are, never act
    // as us.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        auto err = LastCallError("SetNamedPipeHandleState " + path);
        CloseHandle(h);
        return err;
      }
      if (auto err = CheckServerIsUs(h, path)) {
        CloseHandle(h);
        return err;
      }
      return std::shared_ptr<PipeConn>(std::make_shared<Conn>(h, path, false));
    }
    DWORD e = GetLastError();
    // Only a pipe whose instances are all busy is waited for; one that no
    // instance serves fails at once.
    if (e != ERROR_PIPE_BUSY) {
      if (e == ERROR_ACCESS_DENIED) return AccessDenied(path);
      return CallError("connect " + path, Win32Error(e));
    }
    DWORD left = WaitMs(deadline);
    if (left == 0) return CallError("connect " + path, ErrTimeout());
    if (!WaitNamedPipeW(name.c_str(), left)) {
      DWORD we = GetLastError();
      if (we == ERROR_SEM_TIMEOUT) return CallError("connect " + path, ErrTimeout());
      if (we != ERROR_PIPE_BUSY) return CallError("connect " + path, Win32Error(we));
    }
  }
}

}  // namespace windowsx

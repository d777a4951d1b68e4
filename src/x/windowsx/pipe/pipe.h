// The instance channel's pipe: message mode, 1024-byte messages, reachable
// by the current user only. On Linux it is an AF_UNIX SOCK_SEQPACKET socket
// in the user's runtime directory, mode 0600, with the peer's uid checked
// (SO_PEERCRED) on both ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"

namespace windowsx {

inline constexpr size_t MaxMessageSize = 1024;
inline constexpr char PipeName[] = "vantry-desktop.pipe";
inline constexpr std::chrono::seconds PipeConnectTimeout{2};

const errx::Error& ErrEOF();         // "EOF": the other end closed
const errx::Error& ErrTimeout();     // "i/o timeout": the deadline passed
const errx::Error& ErrPipeClosed();  // "use of closed pipe": this end was closed

// One end of a connection. Each Write sends one message (at most 64 KiB; an
// empty one too); each Read returns one message, or, when the buffer is
// smaller, the next piece of it; an empty message reads as 0 bytes, the end
// of the stream as ErrEOF().
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  virtual errx::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual errx::Result<size_t> Write(const void* buf, size_t n) = 0;
  // Ends pending and later reads and writes with ErrPipeClosed().
  virtual errx::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Absolute deadlines on the steady clock; TimePoint{} means none.
  virtual errx::Error SetDeadline(syncx::TimePoint t) = 0;
  virtual errx::Error SetReadDeadline(syncx::TimePoint t) = 0;
  virtual errx::Error SetWriteDeadline(syncx::TimePoint t) = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The next connection of a peer running as the same user; connections of
  // other users are closed unseen. Fails with ErrPipeClosed() after Close.
  virtual errx::Result<std::shared_ptr<PipeConn>> Accept() = 0;
  // Stops accepting, removes the pipe and lets another instance serve it.
  virtual errx::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// The pipe's name: on Linux the runtime directory ($XDG_RUNTIME_DIR, else a
// private /tmp/vantry-desktop-<uid>), the user's SID, "-" and PipeName.
errx::Result<std::string> getPipePath();
// "D:P(A;;GA;;;<SID>)": generic-all for the current user only.
errx::Result<std::string> getSDDLString();
// Creates the pipe. While another instance serves it, fails with an error
// that Is(ErrAccessDenied()). A socket left by a crashed instance is replaced.
errx::Result<std::shared_ptr<PipeListener>> Serve();
// Connects. Fails at once with an error that Is(ErrFileNotFound()) when no
// instance serves the pipe; waits up to PipeConnectTimeout while every
// instance is busy.
errx::Result<std::shared_ptr<PipeConn>> Connect();

// The same at an explicit path (tests, tools).
errx::Result<std::shared_ptr<PipeListener>> ServePath(const std::string& path);
errx::Result<std::shared_ptr<PipeConn>> ConnectPath(const std::string& path,
                                                    std::chrono::milliseconds timeout);

}  // namespace windowsx

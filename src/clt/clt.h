// The client end of the instance channel, as a plain connection.
#pragma once

#include <memory>
#include <string>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"
#include "x/windowsx/pipe/pipe.h"

namespace clt {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual errx::Result<size_t> Read(void* buf, size_t n) = 0;
  virtual errx::Result<size_t> Write(const void* buf, size_t n) = 0;
  virtual errx::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual errx::Error SetDeadline(syncx::TimePoint t) = 0;
  virtual errx::Error SetReadDeadline(syncx::TimePoint t) = 0;
  virtual errx::Error SetWriteDeadline(syncx::TimePoint t) = 0;
};

// Wraps an open pipe connection.
std::shared_ptr<Handler> New(std::shared_ptr<windowsx::PipeConn> conn);

// Connects to the running instance (windowsx::Connect).
errx::Result<std::shared_ptr<Handler>> Connect();

}  // namespace clt

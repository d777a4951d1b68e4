// The client end of the instance channel, as a plain connection.
#pragma once

#include <memory>
#include <string>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"
#include "x/windowsx/pipe/pipe.h"

namespace clt {

// A connection with the pipe's operations (read, write, close, addresses,
// deadlines); the wrapper forwards each to the pipe connection beneath.
using Handler = windowsx::PipeConn;

// Wraps an open pipe connection.
std::shared_ptr<Handler> New(std::shared_ptr<windowsx::PipeConn> conn);

// Connects to the running instance (windowsx::Connect).
errx::Result<std::shared_ptr<Handler>> Connect();

}  // namespace clt

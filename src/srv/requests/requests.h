// The request server of the running instance: serves the instance channel,
// completes sign-ins whose callback a second start hands over and passes on
// requests to show the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/users.h"
#include "msg/msg.h"
#include "srv/notify/notify.h"
#include "srv/users/users.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/sync.h"
#include "x/windowsx/pipe/pipe.h"

namespace requests {

// "Service is already running": another instance serves the channel.
// Compared by identity.
const errx::Error& ErrorServiceAlreadyRunning();

// The answer to a companion request, and what to do once it is written
// (quitting closes the connection it goes out on).
struct ControlAnswer {
  msg::Reply reply;
  std::function<void()> after;
};

struct Options {
  // Creates the channel; default windowsx::Serve.
  std::function<errx::Result<std::shared_ptr<windowsx::PipeListener>>()> listen;
  // Exchanges a callback's code; default auth::TokenFromCode.
  std::function<errx::Result<config::Token>(const contextx::Context& ctx, const std::string& code,
                                            const std::string& state)>
      tokenFromCode;
  // Answers the companion's requests (msg::IsControl); when empty they are
  // refused with an error answer.
  std::function<ControlAnswer(const contextx::Context& ctx, const msg::Item& m)> control;
  // Where the server's plain lines go; default standard error.
  std::shared_ptr<logx::Sink> out;
};

// Creates the channel and starts the accept task, counted in wg until the
// server has stopped after ctx is cancelled.
errx::Error Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                  std::shared_ptr<users::Handle> supervisor,
                  std::shared_ptr<config::UsersDB> usersDB, notify::QueuePtr notify,
                  Options opts = {});

}  // namespace requests

// vantryctl: drives the running instance of this user from a terminal, over
// the instance channel (one request, one answer per connection).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clt/clt.h"
#include "config/config.h"
#include "x/windowsx/cred/credentials.h"
#include "msg/msg.h"
#include "x/errx/errx.h"

namespace ctl {

// Exit statuses.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;     // the instance refused or failed the request
inline constexpr int ExitUsage = 2;
inline constexpr int ExitNoInstance = 3; // none runs, or it did not answer

struct Command {
  std::string type;  // a msg::IsControl kind
  msg::Control args;
  bool json = false;
  std::chrono::milliseconds timeout{10000};  // for the answer
};

struct Parsed {
  std::optional<Command> cmd;
  int exit = ExitOK;    // when there is no command: the status to end with
  std::string message;  // and what to print (usage, or the error and usage)
};

std::string Usage();
// nowUnix: the time a timed pause counts from (seconds since 1970).
Parsed Parse(const std::vector<std::string>& args, int64_t nowUnix);
Parsed Parse(const std::vector<std::string>& args);

// "proxy" works on this user's settings and vault directly (the running
// instance reads them again within seconds), not through the instance.
struct ProxyDeps {
  std::shared_ptr<config::ConfigDB> cfg;  // default: the settings file
  // Default: the platform's vault.
  std::function<errx::Result<std::shared_ptr<windowsx::CredentialStore>>()> vault;
  // Default: windowsx::ReadSecretLine (the terminal without echo, or stdin).
  std::function<errx::Result<std::string>(std::string_view prompt)> readSecret;
};
// args: what follows "proxy".
int ProxyMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, ProxyDeps d = {});

using Connector = std::function<errx::Result<std::shared_ptr<clt::Handler>>()>;

// Sends the command and waits for the answer.
errx::Result<msg::Reply> Exchange(const Command& c, const Connector& connect);

// The text form of a "status" answer (its data object).
std::string FormatStatus(const std::string& data);

// The whole program: parses, connects (default clt::Connect), prints the
// answer on out and errors on err; returns the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Connector connect = nullptr, ProxyDeps proxy = {});

}  // namespace ctl

// The program's entry: one start becomes a hand-over of a sign-in callback,
// a request to show the running instance's window, or the running instance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "srv/srv.h"
#include "x/logx/logx.h"

namespace app {

struct Flags {
  bool loginfile = false;   // "Write output in file"
  bool debug = false;       // "Debug logger output"
  bool cpuProfile = false;  // "Outputting cpu profile to temp file"
  std::vector<std::string> args;  // the words after the flags
};

struct ParseResult {
  Flags flags;
  std::optional<int> exit;  // set when the process must end now (0 help or version, 2 error)
  std::string message;      // what to print then: on standard output with 0, else on standard error
};

// Flags take one or two dashes; a boolean may be given as -name=true|false.
// Parsing stops at the first word that is not a flag, or after "--".
// -h/-help and -version end the process with status 0.
ParseResult ParseFlags(const std::string& prog, const std::vector<std::string>& args);
// The three flags with their help texts.
std::string Usage(const std::string& prog);
// What the program is, then the usage and the flags that end it at once.
std::string Help(const std::string& prog);

inline constexpr char LogFileName[] = "vantry-desktop.log";
inline constexpr char ProfileFileName[] = "vantry-desktop-profile.log";

// The log line configuration of the running instance (outputs: standard
// error, and the log file in the user's temporary folder with loginfile).
errx::Result<logx::Config> LoggerConfig(const Flags& f);

// Hands the callback URL to the running instance (plain lines on `out`).
void sendingURL(const std::string& url, const logx::PlainLogger& out);
// Asks the running instance to show its main window.
void showMainWindow(const logx::Logger& logger);

// The whole program; returns the exit status.
int Run(int argc, char** argv, srv::Options opts = {});

}  // namespace app

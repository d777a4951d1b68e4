#include "app/app.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "clt/clt.h"
#include "config/version.h"
#include "msg/msg.h"
#include "srv/requests/requests.h"
#include "ui/ui.h"
#include "user/user.h"
#include "x/sysx/sysx.h"
#include "x/urlx/urlx.h"
#include "x/windowsx/desktop/desktop.h"
#include "x/windowsx/process/process.h"

namespace app {
namespace {

struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

// In name order, as the usage lists them.
const FlagDef kFlags[] = {
    {"cpu-profile", "Outputting cpu profile to temp file", &Flags::cpuProfile},
    {"debug", "Debug logger output", &Flags::debug},
    {"loginfile", "Write output in file", &Flags::loginfile},
};

std::optional<bool> ParseBool(const std::string& v) {
  static const std::map<std::string, bool> values = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = values.find(v);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Through the standard handles, not the C streams: on Windows those are the
// console the program attached to after its start (see AttachParentConsole).
void Print(sysx::File out, const std::string& text) { (void)out.WriteAll(text.data(), text.size()); }

std::string JoinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

// The hand-over both outcomes share: connect, build the message, encode it,
// write it in one piece. `report` gets each failure's fixed text.
void handOver(const std::function<errx::Result<msg::Item>()>& build,
              const std::function<void(const char* what, const errx::Error&)>& report) {
  auto conn = clt::Connect();
  if (!conn) {
    report("Error server is not running", conn.error());
    return;
  }
  struct Close {
    clt::Handler& c;
    ~Close() { c.Close(); }
  } close{**conn};
  auto m = build();
  if (!m) {
    report("Error creating message", m.error());
    return;
  }
  auto data = msg::Encode(*m);
  if (!data) {
    report("Error creating request", data.error());
    return;
  }
  if (data->size() > config::MaxMessageSize) {
    // The instance would read it in pieces that never decode.
    report("Error creating request",
           errx::Error::New("message of " + std::to_string(data->size()) + " bytes, longer than " +
                            std::to_string(config::MaxMessageSize)));
    return;
  }
  if (auto w = (*conn)->Write(data->data(), data->size()); !w) {
    report("Error sending request", w.error());
  }
}

}  // namespace

std::string Help(const std::string& prog) {
  return "vantry-desktop keeps a local folder of every signed-in Vantry account in step with\n"
         "the service: files on demand, uploads, downloads, conflict copies and renames,\n"
         "with a tray icon and a small window. Started while it runs, it shows the running\n"
         "instance's window; given a sign-in callback URL, it hands the URL to it. The\n"
         "vantryctl command drives the running instance from a terminal.\n"
         "\n" +
         Usage(prog) +
         "  -version\n    \tPrint the version and exit\n"
         "  -h, -help\n    \tPrint this help and exit\n";
}

std::string Usage(const std::string& prog) {
  std::string out = "Usage of " + prog + ":\n";
  for (const auto& f : kFlags) {
    out += std::string("  -") + f.name + "\n    \t" + f.help + "\n";
  }
  return out;
}

ParseResult ParseFlags(const std::string& prog, const std::vector<std::string>& args) {
  ParseResult r;
  auto fail = [&](std::string why) {
    r.exit = 2;
    r.message = why + "\n" + Usage(prog);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto def = std::find_if(std::begin(kFlags), std::end(kFlags),
                            [&](const FlagDef& f) { return name == f.name; });
    if (def == std::end(kFlags)) {
      if (name == "h" || name == "help") {
        r.exit = 0;
        r.message = Help(prog);
        return r;
      }
      if (name == "version") {
        r.exit = 0;
        r.message = std::string("vantry-desktop ") + config::Version + "\n";
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    bool v = true;
    if (value) {
      auto b = ParseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      v = *b;
    }
    r.flags.*(def->field) = v;
  }
  r.flags.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

errx::Result<logx::Config> LoggerConfig(const Flags& f) {
  logx::Config cfg;
  cfg.level = f.debug ? logx::Level::Debug : logx::Level::Info;
  cfg.stacktraces = f.debug;
  cfg.sinks.push_back(logx::StderrSink());
  if (f.loginfile) {
    auto dir = windowsx::UserTempDir();
    if (!dir) return dir.error();
    auto sink = logx::OpenFileSink(JoinPath(*dir, LogFileName), 0644);
    if (!sink) return sink.error();
    cfg.sinks.push_back(*sink);
  }
  return cfg;
}

void sendingURL(const std::string& url, const logx::PlainLogger& out) {
  out.Print("Sending oAuth URL");
  // Only checked here: the text as received is what goes over.
  if (auto u = urlx::Parse(url); !u) {
    out.Print("Error parsing oAuth URL: " + u.error().Text() + "\n");
    return;
  }
  handOver([&] { return msg::NewOauthRegisterUser(url); },
           [&](const char* what, const errx::Error& err) {
             out.Print(std::string(what) + ": " + err.Text() + "\n");
           });
}

void showMainWindow(const logx::Logger& logger) {
  logger.Info("OpeningMainWindow");
  handOver([] { return msg::NewShowMainWindow(); },
           [&](const char* what, const errx::Error& err) { logger.Error(what, {logx::Err(err)}); });
}

int Run(int argc, char** argv, srv::Options opts) {
  std::string prog = argc > 0 ? argv[0] : "vantry-desktop";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseFlags(prog, args);
  if (parsed.exit) {
    // Asked-for help and version are the answer, not a complaint.
    Print(*parsed.exit == 0 ? sysx::File::Stdout() : sysx::File::Stderr(), parsed.message);
    return *parsed.exit;
  }
  const Flags& flags = parsed.flags;

  if (!flags.args.empty()) {
    sendingURL(flags.args.front(), logx::PlainLogger());
    return 0;
  }

  auto cfg = LoggerConfig(flags);
  if (!cfg) {
    Print(sysx::File::Stdout(), cfg.error().Text() + "\n");
    return 0;
  }
  logx::Logger logger(std::move(*cfg));

  auto tmp = windowsx::UserTempDir();
  std::string profilePath = tmp ? JoinPath(*tmp, ProfileFileName) : std::string();
  if (flags.cpuProfile) {
    errx::Error err = tmp ? windowsx::StartCPUProfile(profilePath) : tmp.error();
    if (err.Is(windowsx::ErrProfilerUnavailable())) {
      // A diagnostic the build lacks is no reason to leave the user unsynced.
      logger.Warn("CPU profiling is not available in this build");
    } else if (err) {
      logger.Error("Error creating cpu profile file", {logx::Err(err)});
      return 0;
    }
  }

  logger.Info("Starting the APP", {logx::Str("version", config::Version)});

  // Termination requests that arrive while the service starts wait here for
  // the stop task.
  auto signals = windowsx::NotifyTermination();
  syncx::WaitGroup wg;
  auto [srvCtx, srvCancel] = contextx::WithCancel(contextx::Background());
  auto notifyQueue = std::make_shared<notify::Queue>(notify::Queue::kCapacity);

  if (!opts.users.startSession) {
    opts.users.startSession = [](const contextx::Context& ctx, syncx::WaitGroup& tasks,
                                 const logx::Logger& l, const std::string& sub,
                                 std::shared_ptr<config::UsersDB> usersDB,
                                 std::function<bool()> pinned, notify::QueuePtr q) {
      return user::New(ctx, tasks, l, sub, std::move(usersDB), std::move(pinned), std::move(q));
    };
  }
  // Created before the service: the companion's "quit" puts into it as the
  // tray's Quit does.
  auto cleanExit = std::make_shared<syncx::Chan<bool>>(1);
  if (!opts.quit) opts.quit = [cleanExit] { cleanExit->TrySend(true); };
  if (opts.defaultDomain.empty()) opts.defaultDomain = config::DefaultDomain;
  auto handle = srv::Serve(srvCtx, wg, logger, notifyQueue, std::move(opts));
  if (!handle) {
    srvCancel();
    wg.Wait();
    windowsx::StopCPUProfile();
    if (handle.error().Is(requests::ErrorServiceAlreadyRunning())) {
      showMainWindow(logger);
    } else {
      logger.Error("Error serving", {logx::Err(handle.error())});
    }
    return 0;
  }

  // The desktop's way back to this program (sign-in callbacks), and the start
  // at login the user chose, pointing at this executable. Off the main
  // thread: xdg-mime may take a moment.
  std::thread desktopTask([&logger, h = *handle] {
    if (auto err = desktop::RegisterURLHandler(desktop::CallbackScheme)) {
      logger.Warn("Unable to register the sign-in callback handler", {logx::Err(err)});
    }
    if (h->GetStartAtLogin()) {
      if (auto err = desktop::SetStartAtLogin(true)) {
        logger.Warn("Unable to renew the start at login", {logx::Err(err)});
      }
    }
  });

  auto [uiCtx, cancelUI] = contextx::WithCancel(contextx::Background());

  std::thread stopTask([&, srvCancel = srvCancel, cancelUI = cancelUI] {
    std::optional<bool> quit;
    std::optional<windowsx::Termination> sig;
    syncx::Select(syncx::Recv(*cleanExit, quit), syncx::Recv(*signals, sig));
    srvCancel();
    wg.Wait();
    logger.Info("Stopping the APP");
    windowsx::StopCPUProfile();
    cancelUI();
  });

  ui::Start(uiCtx, *handle, notifyQueue, cleanExit, logger);
  stopTask.join();
  desktopTask.join();
  return 0;
}

}  // namespace app

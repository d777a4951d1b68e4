/*
 * Implements the vantryctl command line. Main hands proxy subcommands straight to ProxyMain, which
 * edits the settings file and the vault locally. Every other command goes through Parse, which
 * turns words and flags into a Command checked against kCommands. Exchange then encodes that
 * command, sends one request over the instance connection and reads one reply, and Main prints the
 * reply as text or JSON and maps the outcome to an exit status. Connector and ProxyDeps let
 * callers substitute the connection, the settings store, the vault and the password reader.
 */
#include "ctl/ctl.h"

#include <cstdio>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/proxy_credentials.h"
#include "config/version.h"
#include "x/logx/logx.h"
#include "x/windowsx/console/console.h"
#include "x/windowsx/pipe/pipe.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/sys/sys.h"

namespace ctl {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A command's message type, the allowed count of positional arguments after the command word, and
// how long Exchange waits for the answer.
struct Spec {
  const char* kind;
  int minArgs, maxArgs;
  std::chrono::milliseconds timeout;
};

// The add waits for the instance's probe of the domain (up to 30 s) and the
// browser's start; the open for the file manager's (up to 5 s).
const std::map<std::string, Spec> kCommands = {
    {"status", {msg::TypeStatus, 0, 0, 10s}},
    {"add-account", {msg::TypeAddAccount, 0, 1, 60s}},
    {"pause", {msg::TypePause, 0, 0, 10s}},
    {"resume", {msg::TypeResume, 0, 0, 10s}},
    {"remove", {msg::TypeRemoveAccount, 1, 1, 10s}},
    {"download-my-folders", {msg::TypeDownloadMyFolders, 1, 1, 10s}},
    {"open", {msg::TypeOpenAccount, 1, 1, 20s}},
    {"quit", {msg::TypeQuit, 0, 0, 10s}},
};

// A usage error carries the full usage text after the reason and exits with ExitUsage; Main prints
// it on the error stream.
Parsed UsageError(const std::string& why) {
  Parsed p;
  p.exit = ExitUsage;
  p.message = "vantryctl: " + why + "\n\n" + Usage();
  return p;
}

// Builds one account's progress line. Counting states show current/total, e.g. "checking changes
// 3/10", and syncing shows the pending count, e.g. "syncing, 4 pending". Any other state is
// printed alone, and missing fields read as empty or zero.
std::string Progress(const json& a) {
  std::string state = a.value("state", "");
  int64_t cur = a.value("current", int64_t{0}), total = a.value("total", int64_t{0});
  if (state == "building cache" || state == "checking changes") {
    return state + " " + std::to_string(cur) + "/" + std::to_string(total);
  }
  if (state == "syncing") return state + ", " + std::to_string(a.value("pending", int64_t{0})) + " pending";
  return state;
}

}  // namespace

std::string Usage() {
  return "Usage: vantryctl [--json] COMMAND [ARGUMENT]\n"
         "Drives the running vantry-desktop of this user over its instance channel.\n"
         "\n"
         "Commands:\n"
         "  status                      accounts, their sync state and pending items\n"
         "  add-account [DOMAIN]        sign an account in through the browser (default: the\n"
         "                              shared instance, " +
         std::string(config::DefaultDomain) +
         "); prints the address\n"
         "                              to open when no browser can be started\n"
         "  pause, resume               stop or restart syncing every account\n"
         "  pause --for DURATION        pause for a while (e.g. 1h, 8h, 30m); syncing\n"
         "                              restarts by itself, after a restart too\n"
         "  pause --until-tomorrow      pause until midnight\n"
         "  remove ACCOUNT              remove an account (its e-mail address or subject)\n"
         "  download-my-folders on|off  keep the files of \"My Folders\" on this computer\n"
         "  open ACCOUNT                show the account's folder in the file manager\n"
         "  quit                        stop the running instance\n"
         "  proxy [show]                how requests reach the network\n"
         "  proxy system|none           the system's proxy settings; no proxy\n"
         "  proxy manual HOST:PORT      this proxy (http://HOST:PORT or socks5://HOST:PORT)\n"
         "  proxy pac URL               the proxies a PAC file names\n"
         "  proxy user NAME             the proxy's user name; the password is read from\n"
         "                              the terminal (not shown) or standard input\n"
         "  proxy no-user               forget the proxy's user name and password\n"
         "\n"
         "Options:\n"
         "  --json       print the instance's answer as JSON\n"
         "  --version    print the version\n"
         "  -h, --help   this text\n"
         "\n"
         "Exit status: 0 done; 1 the instance refused or failed the request; 2 bad usage;\n"
         "3 no instance runs for this user, or it did not answer.\n";
}

// "1h", "8h", "30m", "90s": a pause's length in seconds; 0 when unreadable.
int64_t PauseLength(const std::string& s) {
  // Accepts 1 to 6 digits plus a unit letter, so the product cannot overflow. For example, "1h"
  // gives 3600 and "30m" gives 1800, while "1d" or "h" gives 0.
  if (s.size() < 2 || s.size() > 7) return 0;
  std::string digits = s.substr(0, s.size() - 1);
  // This check also rules out signs and spaces, so stoll only ever sees digits.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  int64_t n = std::stoll(digits);
  switch (s.back()) {
    case 'h': return n * 3600;
    case 'm': return n * 60;
    case 's': return n;
    default: return 0;
  }
}

Parsed Parse(const std::vector<std::string>& args) {
  return Parse(args, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
}

// Flags may appear anywhere before "--"; after it every word is positional, even one starting with
// '-'. A lone "-" is always taken as a word.
Parsed Parse(const std::vector<std::string>& args, int64_t nowUnix) {
  Command c;
  std::vector<std::string> words;
  bool flagsDone = false;
  std::optional<int64_t> until;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (!flagsDone && (a == "--for" || a == "-for")) {
      if (i + 1 == args.size()) return UsageError("--for needs a duration (e.g. 1h)");
      int64_t len = PauseLength(args[++i]);
      // The length must be between 1 second and 366 days. For example, "1h" at nowUnix 1000 gives
      // an until of 4600.
      if (len <= 0 || len > 366 * 24 * 3600) return UsageError("--for takes a duration such as 1h, 8h or 30m");
      until = nowUnix + len;
      continue;
    }
    if (!flagsDone && (a == "--until-tomorrow" || a == "-until-tomorrow")) {
      // When --for and --until-tomorrow both appear, the later one wins, since each overwrites
      // until.
      until = config::StartOfTomorrow(nowUnix);
      continue;
    }
    // Help and version end parsing at once, so the words after them are never checked, even bad
    // ones.
    if (!flagsDone && (a == "-h" || a == "--help" || a == "-help" || a == "help")) {
      Parsed p;
      p.message = Usage();
      return p;
    }
    if (!flagsDone && (a == "--version" || a == "-version")) {
      Parsed p;
      p.message = std::string("vantryctl ") + config::Version + "\n";
      return p;
    }
    if (!flagsDone && (a == "--json" || a == "-json")) {
      c.json = true;
    } else if (!flagsDone && a == "--") {
      flagsDone = true;
    } else if (!flagsDone && a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return UsageError("name a command");
  auto it = kCommands.find(words[0]);
  if (it == kCommands.end()) return UsageError("unknown command \"" + words[0] + "\"");
  const Spec& s = it->second;
  // n counts the arguments after the command word; e.g. "remove a@b" gives 1, which is checked
  // against the command's range.
  int n = static_cast<int>(words.size()) - 1;
  if (n < s.minArgs) return UsageError(words[0] + " needs an argument");
  if (n > s.maxArgs) return UsageError("too many arguments for " + words[0]);
  c.type = s.kind;
  c.timeout = s.timeout;
  if (until) {
    // A duration given with any command other than pause is refused rather than dropped.
    if (c.type != msg::TypePause) return UsageError("--for and --until-tomorrow go with pause");
    c.args.Until = until;
  }
  // words[1] exists here: by kCommands, add-account allows 0 or 1 arguments, and remove, open and
  // download-my-folders need exactly one.
  if (c.type == msg::TypeAddAccount && n == 1) c.args.Domain = words[1];
  if (c.type == msg::TypeRemoveAccount || c.type == msg::TypeOpenAccount) {
    c.args.Account = words[1];
  }
  if (c.type == msg::TypeDownloadMyFolders) {
    if (words[1] == "on") {
      c.args.On = true;
    } else if (words[1] == "off") {
      c.args.On = false;
    } else {
      return UsageError("download-my-folders takes on or off");
    }
  }
  Parsed p;
  p.cmd = c;
  return p;
}

// The request is built and size-checked before connecting, so an oversized request never opens the
// channel.
errx::Result<msg::Reply> Exchange(const Command& c, const Connector& connect) {
  auto m = msg::NewControl(c.type, c.args);
  if (!m) return m.error();
  auto data = msg::Encode(*m);
  if (!data) return data.error();
  if (data->size() > config::MaxMessageSize) {
    return errx::Error::New("request of " + std::to_string(data->size()) + " bytes, longer than " +
                            std::to_string(config::MaxMessageSize));
  }
  auto conn = connect();
  if (!conn) return conn.error();
  // Close releases the connection on every return path below, including failed writes and reads.
  struct Close {
    clt::Handler& c;
    ~Close() { c.Close(); }
  } close{**conn};
  // The deadline from the command's timeout is set once, before both the write and the read.
  auto deadline = std::chrono::steady_clock::now() + c.timeout;
  (*conn)->SetDeadline(deadline);
  if (auto w = (*conn)->Write(data->data(), data->size()); !w) return w.error();
  // One answer; the pipe carries up to 64 KiB in one message.
  std::string buf(64 * 1024, '\0');
  auto n = (*conn)->Read(buf.data(), buf.size());
  if (!n) return n.error();
  // Only the bytes that Read reports are parsed, so the whole reply must arrive in this one read.
  auto ans = msg::ParseMessage(std::string_view(buf.data(), *n));
  if (!ans) return errx::Error::Wrap(ans.error(), "answer");
  auto r = ans->ToReply();
  if (!r) return errx::Error::Wrap(r.error(), "answer");
  return r;
}

std::string FormatStatus(const std::string& data) {
  json d = json::parse(data, nullptr, false);
  // Data that is not a JSON object is printed as it is, followed by a newline.
  if (d.is_discarded() || !d.is_object()) return data + "\n";
  std::ostringstream o;
  // A missing running field counts as running. The download line appears only when the instance
  // sends that field.
  o << "Syncing: " << (d.value("running", true) ? "running" : "paused");
  if (d.contains("download_my_folders")) {
    o << "; Download \"My Folders\" automatically: "
      << (d.value("download_my_folders", false) ? "on" : "off");
  }
  o << "\n";
  // A missing or non-array accounts field is treated as having no accounts.
  const json& accounts = d.contains("accounts") && d["accounts"].is_array() ? d["accounts"] : json::array();
  if (accounts.empty()) {
    o << "No account. Add one with: vantryctl add-account [DOMAIN]\n";
    return o.str();
  }
  for (const auto& a : accounts) {
    if (!a.is_object()) continue;
    o << a.value("email", "") << " (" << a.value("domain", "") << "): " << Progress(a);
    if (a.contains("error") && a["error"].is_string()) o << "; " << a["error"].get<std::string>();
    o << "\n    " << a.value("account", "") << "\n";
  }
  return o.str();
}

// Only --json may come before proxy. The loop skips it and hands the rest to ProxyMain, so "--json
// proxy show" reaches ProxyMain as ["show"] and the json flag has no effect there.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         Connector connect, ProxyDeps proxy) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json" || args[i] == "-json") continue;
    if (args[i] == "proxy") {
      return ProxyMain(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()), out, err,
                       std::move(proxy));
    }
    break;
  }
  auto p = Parse(args);
  // Without a command, the message is help, version or a usage error; the exit code decides which
  // stream it goes to.
  if (!p.cmd) {
    (p.exit == ExitOK ? out : err) << p.message;
    return p.exit;
  }
  const Command& c = *p.cmd;
  if (!connect) connect = [] { return clt::Connect(); };
  auto r = Exchange(c, connect);
  if (!r) {
    const auto& e = r.error();
    // File-not-found and end-of-file are reported as no instance running, and a timeout as an
    // instance that did not answer. Every exchange failure, these and all others, exits with
    // ExitNoInstance.
    if (e.Is(windowsx::ErrFileNotFound()) || e.Is(windowsx::ErrEOF())) {
      err << "vantryctl: no vantry-desktop is running for this user (" << e.Text() << ")\n";
    } else if (e.Is(windowsx::ErrTimeout())) {
      err << "vantryctl: the running vantry-desktop did not answer in "
          << std::chrono::duration_cast<std::chrono::seconds>(c.timeout).count()
          << " s (a version without this request drops it unanswered)\n";
    } else {
      err << "vantryctl: " << e.Text() << "\n";
    }
    return ExitNoInstance;
  }
  // An error in the reply is the instance's refusal. In JSON mode it is printed on out as
  // {"error":...}, and it is always printed on err as well.
  if (!r->Error.empty()) {
    if (c.json) {
      out << json{{"error", r->Error}}.dump() << "\n";
    }
    err << "vantryctl: " << r->Error << "\n";
    return ExitFailed;
  }
  if (c.json) {
    out << r->Data << "\n";
    return ExitOK;
  }
  // Unparseable data becomes an empty object, so the value() lookups below fall back to their
  // defaults.
  json d = json::parse(r->Data, nullptr, false);
  if (d.is_discarded()) d = json::object();
  if (c.type == msg::TypeStatus) {
    out << FormatStatus(r->Data);
  } else if (c.type == msg::TypeAddAccount) {
    if (d.value("browser", false)) {
      out << "Sign in on the page opened in your browser (" << d.value("domain", "") << ").\n";
    } else {
      out << "No browser could be started (" << d.value("browser_error", "") << ").\n"
          << "Open this address to sign in:\n"
          << d.value("url", "") << "\n";
    }
  } else if (c.type == msg::TypePause) {
    // The time shown is the one Parse computed on this machine, printed in local time as
    // YYYY-MM-DD HH:MM.
    if (c.args.Until) {
      auto lt = sysx::ToLocalTime(*c.args.Until);
      char when[32];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute);
      out << "Paused until " << when << ".\n";
    } else {
      out << "Paused.\n";
    }
  } else if (c.type == msg::TypeResume) {
    out << "Syncing.\n";
  } else if (c.type == msg::TypeRemoveAccount) {
    out << "Removing " << d.value("account", "") << ".\n";
  } else if (c.type == msg::TypeDownloadMyFolders) {
    out << "Download \"My Folders\" automatically: "
        << (d.value("download_my_folders", false) ? "on" : "off") << ".\n";
  } else if (c.type == msg::TypeOpenAccount) {
    out << "Opened " << d.value("path", "") << ".\n";
  } else if (c.type == msg::TypeQuit) {
    out << "Stopping.\n";
  }
  return ExitOK;
}

// Works on the local settings and vault without contacting the instance. Each missing dependency
// gets a default: the settings database, a vault at the data path that logs warnings to stderr,
// and the terminal secret reader.
int ProxyMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, ProxyDeps d) {
  auto usage = [&](const std::string& why) {
    err << "vantryctl: " << why << "\n\n" << Usage();
    return ExitUsage;
  };
  if (!d.cfg) d.cfg = config::NewConfigDB();
  if (!d.vault) {
    d.vault = []() -> errx::Result<std::shared_ptr<windowsx::CredentialStore>> {
      auto data = config::GetSystemDataPath();
      if (!data) return data.error();
      return windowsx::OpenCredentialStore(*data, logx::Logger(logx::Config{logx::Level::Warn, false, {logx::StderrSink()}}));
    };
  }
  if (!d.readSecret) d.readSecret = [](std::string_view prompt) { return windowsx::ReadSecretLine(prompt); };
  auto fail = [&](const errx::Error& e) {
    err << "vantryctl: " << e.Text() << "\n";
    return ExitFailed;
  };
  const std::string what = args.empty() ? "show" : args[0];
  const size_t n = args.size();
  // set returns -1 on success, so the code after the branches prints the resulting settings. A
  // refused setting exits with ExitUsage, and a store failure exits with ExitFailed.
  auto set = [&](config::ProxySettings s) {
    auto checked = config::CheckProxySettings(s);
    if (!checked) return usage(checked.error().Text());
    if (auto e = d.cfg->SetProxy(*checked)) return fail(e);
    return -1;
  };
  int rc = -1;
  if (what == "show") {
    if (n > 1) return usage("too many arguments for proxy show");
  } else if (what == config::kProxySystem || what == config::kProxyNone) {
    if (n != 1) return usage("too many arguments for proxy " + what);
    // set passes a complete record, so the manual address and the PAC URL are stored empty.
    rc = set({what, "", ""});
  } else if (what == config::kProxyManual) {
    if (n != 2) return usage("proxy manual takes HOST:PORT");
    // CheckProxySettings may rewrite the address into its canonical form before it is stored, e.g.
    // a bare "host:port" becomes an HTTP proxy.
    rc = set({config::kProxyManual, args[1], ""});
  } else if (what == config::kProxyPac) {
    if (n != 2) return usage("proxy pac takes the PAC file's address");
    rc = set({config::kProxyPac, "", args[1]});
  } else if (what == "user") {
    // The password never comes on the command line: others can read that.
    if (n != 2 || args[1].empty()) return usage("proxy user takes a user name (the password is asked for)");
    // The vault is opened before the password is asked for, so a vault failure is reported without
    // prompting.
    auto vault = d.vault();
    if (!vault) return fail(vault.error());
    auto password = d.readSecret("Password of " + args[1] + " for the proxy: ");
    if (!password) return fail(errx::Error::Wrap(password.error(), "reading the password"));
    if (auto e = config::WriteProxyCredentials(**vault, {args[1], *password})) return fail(e);
  } else if (what == "no-user") {
    if (n != 1) return usage("too many arguments for proxy no-user");
    auto vault = d.vault();
    if (!vault) return fail(vault.error());
    // Empty credentials make WriteProxyCredentials delete the stored ones; having none stored is
    // not an error.
    if (auto e = config::WriteProxyCredentials(**vault, {})) return fail(e);
  } else {
    return usage("unknown proxy setting \"" + what + "\"");
  }
  // Successful show, user and no-user commands fall through to print the current settings, as do
  // successful sets.
  if (rc >= 0) return rc;

  auto s = d.cfg->GetProxy();
  out << "Proxy: " << s.Mode;
  if (s.Mode == config::kProxyManual) out << " " << s.Manual;
  if (s.Mode == config::kProxyPac) out << " " << s.PacURL;
  out << "\n";
  // With no proxy, the vault is not opened and no user line is printed.
  if (s.Mode != config::kProxyNone) {
    auto vault = d.vault();
    if (!vault) return fail(vault.error());
    auto c = config::ReadProxyCredentials(**vault);
    if (!c) return fail(c.error());
    // Only whether a user is stored is shown; the password itself is never printed.
    out << "User: " << (c->User.empty() ? "none" : c->User + " (password stored)") << "\n";
  }
  return ExitOK;
}

}  // namespace ctl

/*
 * Tests vantryctl, the command-line client. Parse turns arguments into a command or a usage
 * result, Main runs a command and writes its output and exit code, and Exchange sends one request
 * to a running instance. Parsing is checked on its own, with a fixed clock for timed pauses. The
 * proxy subcommand runs against an in-memory config and vault through ProxyDeps. The remaining
 * tests use FakeInstance, which serves a canned answer on a real pipe in a temporary folder and
 * records each request. A Connector is the function Main and Exchange call to reach an instance,
 * so tests swap it to simulate a missing or failing one.
 */
#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/proxy_credentials.h"
#include "config/version.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/pipe/pipe.h"
#include "x/windowsx/sys/sys.h"

namespace {

// Each case gives either the command type with its decoded arguments or, for an empty type, the
// exit code of the usage result. --json may come before or after the command, and "--" lets an
// account start with a dash. A missing or extra argument, an unknown command, a bad on/off word or
// an unknown flag exits 2; --help exits 0.
TEST(CtlParseTest, CommandsAndTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string type;  // empty: no command
    int exit;
    std::string account, domain;
    std::optional<bool> on;
    bool json = false;
  };
  const Case cases[] = {
      {{"status"}, msg::TypeStatus, 0, "", "", std::nullopt},
      {{"--json", "status"}, msg::TypeStatus, 0, "", "", std::nullopt, true},
      {{"status", "--json"}, msg::TypeStatus, 0, "", "", std::nullopt, true},
      {{"add-account"}, msg::TypeAddAccount, 0, "", "", std::nullopt},
      {{"add-account", "files.example.com"}, msg::TypeAddAccount, 0, "", "files.example.com",
       std::nullopt},
      {{"remove", "a@b.c"}, msg::TypeRemoveAccount, 0, "a@b.c", "", std::nullopt},
      {{"remove", "--", "-odd"}, msg::TypeRemoveAccount, 0, "-odd", "", std::nullopt},
      {{"open", "a@b.c"}, msg::TypeOpenAccount, 0, "a@b.c", "", std::nullopt},
      {{"download-my-folders", "on"}, msg::TypeDownloadMyFolders, 0, "", "", true},
      {{"download-my-folders", "off"}, msg::TypeDownloadMyFolders, 0, "", "", false},
      {{"pause"}, msg::TypePause, 0, "", "", std::nullopt},
      {{"resume"}, msg::TypeResume, 0, "", "", std::nullopt},
      {{"quit"}, msg::TypeQuit, 0, "", "", std::nullopt},
      {{"--help"}, "", 0, "", "", std::nullopt},
      {{}, "", 2, "", "", std::nullopt},
      {{"frobnicate"}, "", 2, "", "", std::nullopt},
      {{"remove"}, "", 2, "", "", std::nullopt},
      {{"pause", "now"}, "", 2, "", "", std::nullopt},
      {{"download-my-folders", "yes"}, "", 2, "", "", std::nullopt},
      {{"--verbose", "status"}, "", 2, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ctl::Parse(c.args);
    // This is an ASSERT so that a missing command never reaches the p.cmd-> reads below.
    ASSERT_EQ(p.cmd.has_value(), !c.type.empty());
    if (!p.cmd) {
      EXPECT_EQ(p.exit, c.exit);
      // Help and errors alike carry the usage text in message.
      EXPECT_NE(p.message.find("Usage: vantryctl"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.cmd->type, c.type);
    EXPECT_EQ(p.cmd->args.Account, c.account);
    EXPECT_EQ(p.cmd->args.Domain, c.domain);
    EXPECT_EQ(p.cmd->args.On, c.on);
    EXPECT_EQ(p.cmd->json, c.json);
  }
}

// The exit code and captured output of one Main call.
struct Run {
  int exit;
  std::string out, err;
};

// now is fixed so the expected end times are exact; for example, --for 1h gives now + 3600.
// Durations take h or m, must be above zero and not too long, may come before the command word,
// and are accepted only with pause, as is --until-tomorrow.
TEST(CtlParseTest, TimedPause) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::vector<std::string> args;
    std::optional<int64_t> until;  // nullopt: a usage error
  };
  const Case cases[] = {
      {{"pause", "--for", "1h"}, now + 3600},
      {{"pause", "--for", "8h"}, now + 8 * 3600},
      {{"--for", "30m", "pause"}, now + 1800},
      {{"pause", "--until-tomorrow"}, config::StartOfTomorrow(now)},
      {{"pause", "--for"}, std::nullopt},
      {{"pause", "--for", "0h"}, std::nullopt},
      {{"pause", "--for", "1d"}, std::nullopt},
      {{"pause", "--for", "-1h"}, std::nullopt},
      {{"pause", "--for", "99999h"}, std::nullopt},
      {{"resume", "--for", "1h"}, std::nullopt},
      {{"status", "--until-tomorrow"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ctl::Parse(c.args, now);
    ASSERT_EQ(p.cmd.has_value(), c.until.has_value()) << p.message;
    if (!p.cmd) {
      EXPECT_EQ(p.exit, ctl::ExitUsage);
      continue;
    }
    EXPECT_EQ(p.cmd->type, msg::TypePause);
    EXPECT_EQ(p.cmd->args.Until, c.until);
  }
  EXPECT_FALSE(ctl::Parse({"pause"}, now).cmd->args.Until) << "a plain pause has no end";

  // Tomorrow starts at a local midnight, after now and at most a day (and
  // a daylight saving hour) away.
  int64_t t = config::StartOfTomorrow(now);
  auto lt = sysx::ToLocalTime(t);
  EXPECT_EQ(lt.hour * 3600 + lt.minute * 60 + lt.second, 0);
  EXPECT_GT(t, now);
  EXPECT_LE(t - now, 25 * 3600);
}

// vantryctl proxy works on the settings and the vault of its own.
TEST(CtlProxyTest, SettingsAndCredentials) {
  struct Outcome {
    int exit;
    std::string out, err;
  };
  // A ConfigDB that keeps only the proxy settings. The other getters return fixed values and the
  // other setters discard theirs, so the test can read cfg->p directly after each command.
  struct MemoryConfig : config::ConfigDB {
    bool GetForceHomeFileLocalStorage() override { return true; }
    errx::Error SetForceHomeFileLocalStorage(bool) override { return {}; }
    bool GetStartAtLogin() override { return false; }
    errx::Error SetStartAtLogin(bool) override { return {}; }
    config::ProxySettings GetProxy() override { return p; }
    errx::Error SetProxy(const config::ProxySettings& s) override {
      p = s;
      return {};
    }
    config::ProxySettings p;
  };
  auto cfg = std::make_shared<MemoryConfig>();
  auto vault = windowsx::NewMemoryStore();
  std::vector<std::string> prompts;
  ctl::ProxyDeps d;
  d.cfg = cfg;
  // Hands back the same store on every call, so credentials persist across Main calls.
  d.vault = [vault]() -> errx::Result<std::shared_ptr<windowsx::CredentialStore>> { return vault; };
  // Stands in for the terminal prompt: it records each prompt and answers with a fixed password,
  // which run then checks never appears in the output.
  d.readSecret = [&](std::string_view prompt) -> errx::Result<std::string> {
    prompts.emplace_back(prompt);
    return std::string("s3cret");
  };
  // Runs one command with a null connector, which is enough for proxy commands. Every run also
  // checks both streams for the password.
  auto run = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    int rc = ctl::Main(args, out, err, nullptr, d);
    EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(err.str().find("s3cret"), std::string::npos);
    return Outcome{rc, out.str(), err.str()};
  };

  // With nothing set, the defaults show as system and no user.
  auto r = run({"proxy"});
  EXPECT_EQ(r.exit, ctl::ExitOK);
  EXPECT_EQ(r.out, "Proxy: system\nUser: none\n");

  struct Case {
    std::vector<std::string> args;
    int exit;
    config::ProxySettings want;  // the settings after the command
  };
  const Case cases[] = {
      {{"proxy", "manual", "proxy.example:3128"}, 0, {"manual", "http://proxy.example:3128", ""}},
      {{"proxy", "manual", "socks5://10.1.2.3:1080"}, 0, {"manual", "socks5://10.1.2.3:1080", ""}},
      {{"proxy", "manual", "proxy.example"}, 2, {"manual", "socks5://10.1.2.3:1080", ""}},
      {{"proxy", "manual", "ftp://proxy.example:21"}, 2, {"manual", "socks5://10.1.2.3:1080", ""}},
      {{"proxy", "manual", "proxy.example:99999"}, 2, {"manual", "socks5://10.1.2.3:1080", ""}},
      {{"proxy", "pac", "http://wpad.example/proxy.pac"}, 0, {"pac", "", "http://wpad.example/proxy.pac"}},
      {{"proxy", "pac", "wpad.example"}, 2, {"pac", "", "http://wpad.example/proxy.pac"}},
      {{"proxy", "none"}, 0, {"none", "", ""}},
      {{"proxy", "system"}, 0, {"system", "", ""}},
      {{"proxy", "sometimes"}, 2, {"system", "", ""}},
      {{"proxy", "user"}, 2, {"system", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(cfg->p, c.want);
  }
  // None of those commands asked for a password.
  EXPECT_TRUE(prompts.empty());

  // The password is asked for, never taken from the command line.
  r = run({"proxy", "user", "alice"});
  EXPECT_EQ(r.exit, ctl::ExitOK) << r.err;
  // The prompt names the user, the pair lands in the vault, and the status shows the user without
  // the password.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("alice"), std::string::npos);
  EXPECT_EQ(config::ReadProxyCredentials(*vault).value(), (config::ProxyCredentials{"alice", "s3cret"}));
  EXPECT_EQ(r.out, "Proxy: system\nUser: alice (password stored)\n");
  EXPECT_EQ(run({"proxy", "user", "alice", "s3cret"}).exit, ctl::ExitUsage);

  // No password read (end of input): nothing stored.
  d.readSecret = [](std::string_view) -> errx::Result<std::string> { return errx::Error::New("no input"); };
  r = run({"proxy", "user", "bob"});
  EXPECT_EQ(r.exit, ctl::ExitFailed);
  // A failed prompt exits as failed and keeps the earlier user.
  EXPECT_EQ(config::ReadProxyCredentials(*vault).value().User, "alice");

  // no-user clears the stored pair back to an empty one.
  r = run({"proxy", "no-user"});
  EXPECT_EQ(r.exit, ctl::ExitOK) << r.err;
  EXPECT_EQ(config::ReadProxyCredentials(*vault).value(), config::ProxyCredentials{});
  EXPECT_EQ(run({"proxy", "no-user"}).exit, ctl::ExitOK) << "nothing to forget is no error";
}

// A running instance that answers each request with a canned answer.
class FakeInstance {
 public:
  // Creates a private temp folder, listens on a pipe inside it, and serves connections one at a
  // time on a thread. For each connection, one read of up to 2048 bytes is recorded as the
  // request, and the answer is written back unless it is empty.
  explicit FakeInstance(std::string answer) : answer_(std::move(answer)) {
    char tmpl[] = "/tmp/vantryctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/pipe";
    listener_ = windowsx::ServePath(path_).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // Accept fails once the destructor closes the listener, which ends the loop.
        if (!c) return;
        std::string buf(2048, '\0');
        auto n = (*c)->Read(buf.data(), buf.size());
        if (n) {
          // requests_ is also read by Requests() on the test thread, hence the lock.
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(buf.substr(0, *n));
        }
        // An empty answer makes a silent instance for the timeout test.
        if (!answer_.empty()) (void)(*c)->Write(answer_.data(), answer_.size());
        // Silence: keep the connection open until the client gives up.
        char b;
        (void)(*c)->Read(&b, 1);
        (*c)->Close();
      }
    });
  }
  // Closing the listener first unblocks Accept so that the join can return. The folder is removed
  // only after the thread has stopped using the pipe.
  ~FakeInstance() {
    listener_->Close();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // Each call opens a new connection with a 5-second connect timeout and wraps it in a client
  // handler; connection errors are passed through unchanged.
  ctl::Connector Connector() {
    return [this]() -> errx::Result<std::shared_ptr<clt::Handler>> {
      auto c = windowsx::ConnectPath(path_, std::chrono::seconds(5));
      if (!c) return c.error();
      return clt::New(*c);
    };
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::string answer_, dir_, path_;
  std::shared_ptr<windowsx::PipeListener> listener_;
  std::thread thread_;
};

// Runs Main with the given connector and captures both streams.
Run Main(const std::vector<std::string>& args, ctl::Connector connect) {
  std::ostringstream out, err;
  int rc = ctl::Main(args, out, err, std::move(connect));
  return {rc, out.str(), err.str()};
}

// Help and version are answers on standard output, without an instance.
TEST(CtlMainTest, HelpAndVersion) {
  const std::string version = std::string("vantryctl ") + config::Version + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // its start
  };
  const Case cases[] = {
      {{"--version"}, version},
      {{"-version", "status"}, version},
      {{"--json", "--version"}, version},
      {{"--help"}, "Usage: vantryctl"},
      {{"-h"}, "Usage: vantryctl"},
  };
  // The connector fails if it is ever called, so these cases prove that version and help need no
  // instance. Version wins over a following command and over --json.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Main(c.args, [] { return errx::Result<std::shared_ptr<clt::Handler>>(
                                   errx::Error::New("no instance wanted")); });
    EXPECT_EQ(r.exit, 0) << r.err;
    // rfind at position 0 checks that the output starts with the expected text.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(ctl::Usage().find("--version"), std::string::npos);
}

// Each case starts a FakeInstance with a canned reply, runs one command against it, and compares
// the exact output. status prints each account's email, domain, state and pending count, with the
// account id on an indented line. --json prints only the data object. A browser failure prints the
// reason and the address. A reply error exits 1 with the message on stderr, and an undecodable
// reply exits 3.
TEST(CtlMainTest, PrintsTheAnswer) {
  const std::string status =
      R"({"type":"reply","payload":{"data":{"running":true,"download_my_folders":false,)"
      R"("accounts":[{"account":"00000000-0000-4000-8000-000000000001","email":"a@b.c",)"
      R"("domain":"files.example","state":"syncing","pending":12,"current":12,"total":12}]}}})";
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int exit;
    std::string out, err;
  };
  const Case cases[] = {
      {{"status"}, status, 0,
       "Syncing: running; Download \"My Folders\" automatically: off\n"
       "a@b.c (files.example): syncing, 12 pending\n"
       "    00000000-0000-4000-8000-000000000001\n",
       ""},
      {{"--json", "pause"}, R"({"type":"reply","payload":{"data":{"running":false}}})", 0,
       "{\"running\":false}\n", ""},
      {{"add-account", "files.example"},
       R"({"type":"reply","payload":{"data":{"domain":"files.example","browser":false,)"
       R"("browser_error":"no xdg-open","url":"https://oauth.files.example/a?b=c"}}})",
       0,
       "No browser could be started (no xdg-open).\nOpen this address to sign in:\n"
       "https://oauth.files.example/a?b=c\n",
       ""},
      {{"remove", "x@y.z"}, R"({"type":"reply","payload":{"error":"no account matches \"x@y.z\""}})",
       1, "", "vantryctl: no account matches \"x@y.z\"\n"},
      {{"status"}, "not json", 3, "", "vantryctl: answer: invalid JSON message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeInstance inst(c.answer);
    auto r = Main(c.args, inst.Connector());
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    // The decoder's detail may follow the text.
    EXPECT_EQ(c.err.empty() ? r.err : r.err.substr(0, c.err.size()), c.err);
    // Each command sends exactly one request.
    ASSERT_EQ(inst.Requests().size(), 1u);
  }
}

// A connector failing with file-not-found maps to ExitNoInstance and a message saying no instance
// is running.
TEST(CtlMainTest, NoInstanceAndNoAnswer) {
  auto none = Main({"status"}, []() -> errx::Result<std::shared_ptr<clt::Handler>> {
    return errx::Error::Wrap(windowsx::ErrFileNotFound(), "connect /run/x.pipe");
  });
  EXPECT_EQ(none.exit, ctl::ExitNoInstance);
  EXPECT_EQ(none.err.rfind("vantryctl: no vantry-desktop is running for this user", 0), 0u)
      << none.err;

  // An instance that drops the request unanswered (one that predates it).
  FakeInstance silent("");
  // The Command comes from Parse, and its timeout is cut so that the silent instance makes
  // Exchange fail after 300 ms.
  ctl::Command c = ctl::Parse({"status"}).cmd.value();
  c.timeout = std::chrono::milliseconds(300);
  auto r = ctl::Exchange(c, silent.Connector());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(windowsx::ErrTimeout())) << r.error().Text();
  // On the wire the request is the bare type with an empty payload.
  EXPECT_EQ(silent.Requests(), std::vector<std::string>{R"({"type":"status","payload":{}})"});
}

}  // namespace

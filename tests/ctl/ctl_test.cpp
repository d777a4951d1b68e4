#include "ctl/ctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/version.h"
#include "x/windowsx/pipe/pipe.h"
#include "x/windowsx/sys/sys.h"

namespace {

TEST(CtlParseTest, CommandsAndTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string type;  // empty: no command
    int exit;
    std::string account, domain;
    std::optional<bool> on;
    bool json = false;
    std::string action = "", side = "";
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
      {{"deletions", "a@b.c"}, msg::TypeDeletions, 0, "a@b.c", "", std::nullopt},
      {{"deletions", "a@b.c", "--apply", "--local"}, msg::TypeDeletions, 0, "a@b.c", "", std::nullopt, false,
       "apply", "local"},
      {{"--json", "deletions", "--restore", "a@b.c"}, msg::TypeDeletions, 0, "a@b.c", "", std::nullopt, true,
       "restore"},
      {{"deletions"}, "", 2, "", "", std::nullopt},
      {{"deletions", "a@b.c", "--apply", "--restore"}, "", 2, "", "", std::nullopt},
      {{"deletions", "a@b.c", "--local", "--remote"}, "", 2, "", "", std::nullopt},
      {{"status", "--apply"}, "", 2, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ctl::Parse(c.args);
    ASSERT_EQ(p.cmd.has_value(), !c.type.empty());
    if (!p.cmd) {
      EXPECT_EQ(p.exit, c.exit);
      EXPECT_NE(p.message.find("Usage: vantryctl"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.cmd->type, c.type);
    EXPECT_EQ(p.cmd->args.Account, c.account);
    EXPECT_EQ(p.cmd->args.Domain, c.domain);
    EXPECT_EQ(p.cmd->args.On, c.on);
    EXPECT_EQ(p.cmd->json, c.json);
    EXPECT_EQ(p.cmd->args.Action, c.action);
    EXPECT_EQ(p.cmd->args.Side, c.side);
  }
}

// A running instance that answers each request with a canned answer.
class FakeInstance {
 public:
  explicit FakeInstance(std::string answer) : answer_(std::move(answer)) {
    char tmpl[] = "/tmp/vantryctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/pipe";
    listener_ = windowsx::ServePath(path_).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::string buf(2048, '\0');
        auto n = (*c)->Read(buf.data(), buf.size());
        if (n) {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(buf.substr(0, *n));
        }
        if (!answer_.empty()) (void)(*c)->Write(answer_.data(), answer_.size());
        // Silence: keep the connection open until the client gives up.
        char b;
        (void)(*c)->Read(&b, 1);
        (*c)->Close();
      }
    });
  }
  ~FakeInstance() {
    listener_->Close();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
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

struct Run {
  int exit;
  std::string out, err;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Main(c.args, [] { return errx::Result<std::shared_ptr<clt::Handler>>(
                                   errx::Error::New("no instance wanted")); });
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(ctl::Usage().find("--version"), std::string::npos);
}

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
      {{"status"},
       R"({"type":"reply","payload":{"data":{"running":true,"accounts":[{"account":"s","email":"a@b.c",)"
       R"("domain":"d","state":"in sync","held_local":0,"held_remote":130}]}}})",
       0, "Syncing: running\na@b.c (d): in sync; 130 deletions wait for your decision\n    s\n", ""},
      {{"deletions", "a@b.c"},
       R"({"type":"reply","payload":{"data":{"account":"s","local":{"items":0,"paths":[]},)"
       R"("remote":{"items":130,"paths":[{"path":"/home/big","items":129},{"path":"/home/one","items":1}]}}}})",
       0,
       "Deletions waiting for your decision:\n"
       "  on the service (removed here): 130 items\n"
       "    /home/big (129 items)\n"
       "    /home/one (1 item)\n"
       "Carry them out with: vantryctl deletions a@b.c --apply\n"
       "Bring them back with: vantryctl deletions a@b.c --restore\n",
       ""},
      {{"deletions", "a@b.c", "--restore"},
       R"({"type":"reply","payload":{"data":{"account":"s","done":"restore","local":{"items":0,"paths":[]},)"
       R"("remote":{"items":0,"paths":[]}}}})",
       0, "Nothing was held.\n", ""},
      {{"deletions", "a@b.c", "--apply"},
       R"({"type":"reply","payload":{"data":{"account":"s","done":"apply","remote":{"items":0,"paths":[]},)"
       R"("local":{"items":300,"paths":[{"path":"/home/x","items":300}],"more_paths":2}}}})",
       0,
       "Deleted as decided:\n"
       "  on this computer (gone from the service): 300 items\n"
       "    /home/x (300 items)\n"
       "    and 2 more\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeInstance inst(c.answer);
    auto r = Main(c.args, inst.Connector());
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    // The decoder's detail may follow the text.
    EXPECT_EQ(c.err.empty() ? r.err : r.err.substr(0, c.err.size()), c.err);
    ASSERT_EQ(inst.Requests().size(), 1u);
  }
}

TEST(CtlMainTest, NoInstanceAndNoAnswer) {
  auto none = Main({"status"}, []() -> errx::Result<std::shared_ptr<clt::Handler>> {
    return errx::Error::Wrap(windowsx::ErrFileNotFound(), "connect /run/x.pipe");
  });
  EXPECT_EQ(none.exit, ctl::ExitNoInstance);
  EXPECT_EQ(none.err.rfind("vantryctl: no vantry-desktop is running for this user", 0), 0u)
      << none.err;

  // An instance that drops the request unanswered (one that predates it).
  FakeInstance silent("");
  ctl::Command c = ctl::Parse({"status"}).cmd.value();
  c.timeout = std::chrono::milliseconds(300);
  auto r = ctl::Exchange(c, silent.Connector());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(windowsx::ErrTimeout())) << r.error().Text();
  EXPECT_EQ(silent.Requests(), std::vector<std::string>{R"({"type":"status","payload":{}})"});
}

}  // namespace

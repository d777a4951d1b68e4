#include "app/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/version.h"
#include "x/windowsx/process/process.h"

namespace {

TEST(FlagsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    bool loginfile, debug, cpu;
    std::vector<std::string> rest;
    const char* message;  // start of what is printed
  };
  const Case cases[] = {
      {{}, {}, false, false, false, {}, ""},
      {{"-debug"}, {}, false, true, false, {}, ""},
      {{"--loginfile", "-cpu-profile"}, {}, true, false, true, {}, ""},
      {{"-debug=false"}, {}, false, false, false, {}, ""},
      {{"--debug=1", "-loginfile=T"}, {}, true, true, false, {}, ""},
      {{"-debug", "vantry-desktop://cb?code=1", "-loginfile"},
       {}, false, true, false, {"vantry-desktop://cb?code=1", "-loginfile"}, ""},
      {{"-debug", "false"}, {}, false, true, false, {"false"}, ""},
      {{"--", "-debug"}, {}, false, false, false, {"-debug"}, ""},
      {{"-", "x"}, {}, false, false, false, {"-", "x"}, ""},
      {{"-h"}, 0, false, false, false, {}, "vantry-desktop keeps a local folder"},
      {{"--help"}, 0, false, false, false, {}, "vantry-desktop keeps a local folder"},
      {{"--version"}, 0, false, false, false, {}, "vantry-desktop v"},
      {{"-version", "-debug"}, 0, false, false, false, {}, "vantry-desktop v"},
      {{"-verbose"}, 2, false, false, false, {}, "flag provided but not defined: -verbose\nUsage of"},
      {{"-debug=maybe"}, 2, false, false, false, {}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"---debug"}, 2, false, false, false, {}, "bad flag syntax: ---debug\n"},
      {{"-=x"}, 2, false, false, false, {}, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = app::ParseFlags("vantry-desktop", c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    if (c.exit) continue;
    EXPECT_EQ(r.flags.loginfile, c.loginfile);
    EXPECT_EQ(r.flags.debug, c.debug);
    EXPECT_EQ(r.flags.cpuProfile, c.cpu);
    EXPECT_EQ(r.flags.args, c.rest);
  }
}

TEST(FlagsTest, UsageListsTheThreeFlagsWithTheirHelp) {
  EXPECT_EQ(app::Usage("vd"),
            "Usage of vd:\n"
            "  -cpu-profile\n    \tOutputting cpu profile to temp file\n"
            "  -debug\n    \tDebug logger output\n"
            "  -loginfile\n    \tWrite output in file\n");
}

// Asked-for help and version go to standard output (a pager or grep reads
// them); a wrong flag complains on standard error.
TEST(FlagsTest, WhereRunPrints) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> out, err;  // what each stream contains
  };
  const std::string version = std::string("vantry-desktop ") + config::Version + "\n";
  const Case cases[] = {
      {{"-h"}, 0, {"vantryctl", "Usage of vd:", "-loginfile", "-version"}, {}},
      {{"--help"}, 0, {"in step with", "-help"}, {}},
      {{"--version"}, 0, {version}, {}},
      {{"-nope"}, 2, {}, {"flag provided but not defined: -nope", "Usage of vd:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> words{"vd"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = app::Run(static_cast<int>(argv.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.exit);
    for (const auto& want : c.out) EXPECT_NE(out.find(want), std::string::npos) << out;
    for (const auto& want : c.err) EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(out.empty(), c.out.empty()) << out;
    EXPECT_EQ(err.empty(), c.err.empty()) << err;
  }
}

class LoggerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantry-app-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) old = x;
    if (const char* x = std::getenv("TMPDIR")) oldTmp = x;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    Restore("XDG_RUNTIME_DIR", old);
    Restore("TMPDIR", oldTmp);
    std::filesystem::remove_all(dir);
  }
  static void Restore(const char* var, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(var, v->c_str(), 1);
    } else {
      ::unsetenv(var);
    }
  }
  std::string dir;
  std::optional<std::string> old, oldTmp;
};

TEST_F(LoggerConfigTest, LevelsAndOutputs) {
  app::Flags f;
  auto plain = app::LoggerConfig(f).value();
  EXPECT_EQ(plain.level, logx::Level::Info);
  EXPECT_FALSE(plain.stacktraces);
  EXPECT_EQ(plain.sinks.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/vantry-desktop.log"));

  f.debug = true;
  f.loginfile = true;
  {
    std::ofstream(dir + "/vantry-desktop.log") << "earlier run\n";
    ::chmod((dir + "/vantry-desktop.log").c_str(), 0644);
    auto cfg = app::LoggerConfig(f).value();
    EXPECT_EQ(cfg.level, logx::Level::Debug);
    EXPECT_TRUE(cfg.stacktraces);
    ASSERT_EQ(cfg.sinks.size(), 2u);
    logx::Logger(cfg).Info("appended");
  }
  std::ifstream in(dir + "/vantry-desktop.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier run");
  EXPECT_NE(second.find("\tappended\t"), std::string::npos);
}

TEST_F(LoggerConfigTest, APlantedLinkIsNotFollowed) {
  std::string target = dir + "/elsewhere";
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/vantry-desktop.log").c_str()), 0);
  app::Flags f;
  f.loginfile = true;
  EXPECT_FALSE(app::LoggerConfig(f));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// $TMPDIR is taken only when nobody else can plant a file in it; else the
// folder of our own in /tmp, so that a log file planted there by another
// user cannot stop the program from starting.
TEST_F(LoggerConfigTest, AnUnsafeTMPDIRIsNotUsed) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool link;  // TMPDIR names a link to the folder
    bool used;
  };
  const Case cases[] = {
      {"own, closed", 0700, ::getuid(), false, true},
      {"own, others read", 0755, ::getuid(), false, true},
      {"another user's", 0755, kNobody, false, false},
      {"world-writable", 0777, ::getuid(), false, false},
      {"world-writable, sticky", 01777, ::getuid(), false, false},
      {"group-writable", 0770, ::getuid(), false, false},
      {"a link to an own folder", 0700, ::getuid(), true, false},
  };
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = "/tmp/vantry-desktop-" + std::to_string(::getuid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tmp = dir + "/tmp";
    std::filesystem::remove_all(tmp);
    std::filesystem::remove_all(dir + "/link");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), c.mode), 0);
    if (c.owner != ::getuid() && ::chown(tmp.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)
      GTEST_SKIP() << "cannot give a folder to another user";
    std::string env = tmp;
    if (c.link) {
      env = dir + "/link";
      ASSERT_EQ(::symlink(tmp.c_str(), env.c_str()), 0);
    }
    ::setenv("TMPDIR", env.c_str(), 1);
    auto got = windowsx::UserTempDir();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.used ? env : fallback);
  }

  // Another user's file planted at the log's name in an unsafe TMPDIR.
  const std::string tmp = dir + "/tmp";
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string planted = tmp + "/" + app::LogFileName;
  std::ofstream(planted) << "";
  ASSERT_EQ(::chown(planted.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  app::Flags f;
  f.loginfile = true;
  auto cfg = app::LoggerConfig(f);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(std::filesystem::file_size(planted), 0u);
}

}  // namespace

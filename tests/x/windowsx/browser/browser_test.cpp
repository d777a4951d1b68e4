/*
 * Tests the browser opener. OpenWithPlatform runs the first xdg-open on PATH, so the fixture puts
 * a shell script there that records its argument count and first argument, then exits with a
 * chosen status. SetOpener swaps the function that Open calls.
 */
#include "x/windowsx/browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace browser {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open first on PATH that records its arguments.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing one directory.
    dir = fs::temp_directory_path() / ("fake-xdg-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Script(0);
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void Script(int status) {
    auto p = dir / "xdg-open";
    // The script writes "$#" and "$1" on separate lines into args, so "1\n<url>\n" shows that the
    // whole address arrived as exactly one argument.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (dir / "args").string()
                     << "'\nexit " << status << "\n";
    chmod(p.c_str(), 0755);
  }
  std::string Args() {
    std::ifstream f(dir / "args");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir;
  std::string old_path;
};

TEST_F(FakeXdgOpen, TheAddressIsOneArgumentAndNeverReachesAShell) {
  // Holds command substitution, a semicolon and both kinds of quote; if a shell ever parsed the
  // address, touch would create pwned.
  std::string url = "https://oauth.example.com/oauth2/auth?a=1&b=$(touch " + (dir / "pwned").string() +
                    ");c='x' \"y\"";
  ASSERT_FALSE(OpenWithPlatform(url));
  EXPECT_EQ(Args(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(FakeXdgOpen, AFailingHandlerIsReported) {
  Script(3);
  auto err = OpenWithPlatform("https://x.example");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "xdg-open: exit status 3");
  // PATH now holds only the fixture directory, and the script is removed next, so no xdg-open can
  // be found and the open must report an error.
  setenv("PATH", dir.c_str(), 1);
  fs::remove(dir / "xdg-open");
  EXPECT_TRUE(OpenWithPlatform("https://x.example"));
}

TEST(Browser, TestsCanReplaceTheOpener) {
  std::string seen;
  auto old = SetOpener([&](const std::string& u) {
    seen = u;
    return errx::Error{};
  });
  EXPECT_FALSE(Open("https://a.example"));
  EXPECT_EQ(seen, "https://a.example");
  SetOpener(old);
}

}  // namespace
}  // namespace browser

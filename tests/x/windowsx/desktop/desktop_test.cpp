#include "x/windowsx/desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// HOME and the XDG folders inside a throwaway folder, restored afterwards.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantry-desktop-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root + "/system").c_str(), 1);
    self = fs::read_symlink("/proc/self/exe").string();
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    fs::remove_all(root);
  }
  std::string Query() {
    std::string cmd = "xdg-mime query default x-scheme-handler/vantry-desktop";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string root, self;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(DesktopTest, CallbackHandlerIsWrittenForThisProgramAndMadeTheDefault) {
  ASSERT_FALSE(desktop::RegisterURLHandler(desktop::CallbackScheme));
  std::string entry = root + "/data/applications/vantry-desktop-callback.desktop";
  auto text = ReadAll(entry);
  EXPECT_NE(text.find("\nExec=" + self + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/vantry-desktop;\n"), std::string::npos);
  EXPECT_EQ(Query(), "vantry-desktop-callback.desktop");

  // Again: nothing to change.
  auto before = fs::last_write_time(entry);
  ASSERT_FALSE(desktop::RegisterURLHandler(desktop::CallbackScheme));
  EXPECT_EQ(fs::last_write_time(entry), before);

  EXPECT_TRUE(desktop::RegisterURLHandler("bad scheme;rm"));
}

TEST_F(DesktopTest, AnInstalledEntryIsUsedAsItIs) {
  fs::create_directories(root + "/system/applications");
  std::ofstream(root + "/system/applications/vantry-desktop-callback.desktop")
      << "[Desktop Entry]\nType=Application\nName=x\nExec=vantry-desktop %u\n"
         "MimeType=x-scheme-handler/vantry-desktop;\n";
  ASSERT_FALSE(desktop::RegisterURLHandler(desktop::CallbackScheme));
  EXPECT_FALSE(fs::exists(root + "/data/applications/vantry-desktop-callback.desktop"));
  EXPECT_EQ(Query(), "vantry-desktop-callback.desktop");
}

TEST_F(DesktopTest, StartAtLoginOnAndOff) {
  std::string entry = root + "/config/autostart/vantry-desktop.desktop";
  EXPECT_FALSE(desktop::StartAtLogin());
  ASSERT_FALSE(desktop::SetStartAtLogin(true));
  EXPECT_TRUE(desktop::StartAtLogin());
  EXPECT_NE(ReadAll(entry).find("\nExec=" + self + "\n"), std::string::npos);
  ASSERT_FALSE(desktop::SetStartAtLogin(false));
  EXPECT_FALSE(desktop::StartAtLogin());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(desktop::SetStartAtLogin(false)) << "already off";
}

}  // namespace

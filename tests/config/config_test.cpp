#include "config/config.h"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/testhome.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Locations, UnderTheHomeFolder) {
  TempHome home;
  EXPECT_EQ(config::GetSystemDataPath().value(), home.path() + "/Torvanel-Vantry");
  EXPECT_EQ(config::GetConfigFilePath().value(), home.path() + "/Torvanel-Vantry/config.json");
  const std::string sub = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(config::GetUserStoragePath(sub).value(), home.path() + "/Torvanel-Vantry/" + sub);
  EXPECT_FALSE(config::GetUserStoragePath("../escape").ok());
  struct stat st {};
  EXPECT_NE(::stat(home.data().c_str(), &st), 0) << "locations create nothing";
}

TEST(ConfigDB, ReadsTheFirstJSONValueWithDefaults) {
  TempHome home;
  auto db = config::NewConfigDB();
  EXPECT_TRUE(db->GetForceHomeFileLocalStorage()) << "no data folder";
  ASSERT_EQ(::mkdir(home.data().c_str(), 0700), 0);
  EXPECT_TRUE(db->GetForceHomeFileLocalStorage()) << "no settings file";

  struct Case {
    const char* text;
    bool want;
  };
  Case cases[] = {
      {R"({"force_home_file_local_storage":false})", false},
      {R"({"force_home_file_local_storage":true})", true},
      {"{\"force_home_file_local_storage\":false}\n}\n", false},
      {R"({"force_home_file_local_storage":false} garbage)", false},
      {"not json", true},
      {R"({"force_home_file_local_storage":"no"})", true},
      {R"({"other":1})", true},
      {"", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteAll(home.data() + "/config.json", c.text);
    EXPECT_EQ(db->GetForceHomeFileLocalStorage(), c.want);
  }
}

// A setting chosen before any account was set up: the data folder is made
// for it (it used to fail with "No such file or directory" and be lost).
TEST(ConfigDB, ASettingMakesTheMissingDataFolder) {
  struct Case {
    const char* name;
    std::function<errx::Error(config::ConfigDB&)> set;
    std::function<bool(config::ConfigDB&)> get;
    bool want;
  };
  const Case cases[] = {
      {"download my folders", [](config::ConfigDB& d) { return d.SetForceHomeFileLocalStorage(false); },
       [](config::ConfigDB& d) { return d.GetForceHomeFileLocalStorage(); }, false},
      {"start at login", [](config::ConfigDB& d) { return d.SetStartAtLogin(true); },
       [](config::ConfigDB& d) { return d.GetStartAtLogin(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto db = config::NewConfigDB();
    auto err = c.set(*db);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(c.get(*db), c.want);
    EXPECT_EQ(c.get(*config::NewConfigDB()), c.want) << "read back from the file";
    struct stat st {};
    ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(ConfigDB, WritesTheWholeFile) {
  TempHome home;
  auto db = config::NewConfigDB();
  ASSERT_EQ(::mkdir(home.data().c_str(), 0700), 0);

  ASSERT_FALSE(db->SetForceHomeFileLocalStorage(false));
  std::string path = home.data() + "/config.json";
  EXPECT_EQ(ReadAll(path), "{\"force_home_file_local_storage\":false}\n");
  EXPECT_FALSE(db->GetForceHomeFileLocalStorage());

  ASSERT_FALSE(db->SetForceHomeFileLocalStorage(true));
  EXPECT_EQ(ReadAll(path), "{\"force_home_file_local_storage\":true}\n");
  EXPECT_TRUE(db->GetForceHomeFileLocalStorage());

  // The start at login is kept beside it, each write keeping the other.
  EXPECT_FALSE(db->GetStartAtLogin());
  ASSERT_FALSE(db->SetStartAtLogin(true));
  EXPECT_EQ(ReadAll(path), "{\"force_home_file_local_storage\":true,\"start_at_login\":true}\n");
  ASSERT_FALSE(db->SetForceHomeFileLocalStorage(false));
  EXPECT_TRUE(db->GetStartAtLogin());
  EXPECT_FALSE(db->GetForceHomeFileLocalStorage());
  ASSERT_FALSE(db->SetStartAtLogin(false));
  EXPECT_FALSE(db->GetStartAtLogin());
  EXPECT_FALSE(db->GetForceHomeFileLocalStorage());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));
  auto attrs = windowsx::GetFileAttributesValue(path);
  if (attrs.ok()) {
    EXPECT_EQ(*attrs, windowsx::kHiddenSystemAttributes);
  }
}

// The proxy settings and a timed pause's end live beside the other
// settings; each write keeps the rest.
TEST(ConfigDB, ProxyAndTimedPause) {
  TempHome home;
  auto db = config::NewConfigDB();
  std::string path = home.data() + "/config.json";
  EXPECT_EQ(db->GetProxy(), config::ProxySettings{});
  EXPECT_EQ(db->GetPausedUntil(), 0);

  ASSERT_FALSE(db->SetProxy({config::kProxyManual, "proxy.example:3128", ""}));
  ASSERT_FALSE(db->SetPausedUntil(1800000000));
  ASSERT_FALSE(db->SetStartAtLogin(true));
  EXPECT_EQ(ReadAll(path),
            "{\"force_home_file_local_storage\":true,\"start_at_login\":true,\"proxy_mode\":\"manual\","
            "\"proxy_manual\":\"http://proxy.example:3128\",\"paused_until\":1800000000}\n");
  EXPECT_EQ(db->GetProxy(), (config::ProxySettings{"manual", "http://proxy.example:3128", ""}));
  EXPECT_EQ(db->GetPausedUntil(), 1800000000);

  // Refused settings change nothing.
  EXPECT_TRUE(db->SetProxy({"sometimes", "", ""}));
  EXPECT_TRUE(db->SetProxy({config::kProxyPac, "", "wpad.example"}));
  EXPECT_EQ(db->GetProxy().Manual, "http://proxy.example:3128");

  ASSERT_FALSE(db->SetProxy({}));
  ASSERT_FALSE(db->SetPausedUntil(0));
  ASSERT_FALSE(db->SetStartAtLogin(false));
  EXPECT_EQ(ReadAll(path), "{\"force_home_file_local_storage\":true}\n") << "the defaults are left out";

  // Settings edited by hand into something unusable read as the system's.
  for (const char* text : {R"({"proxy_mode":"manual","proxy_manual":"no port"})",
                           R"({"proxy_mode":"pac"})", R"({"proxy_mode":7})", R"({"paused_until":"soon"})"}) {
    SCOPED_TRACE(text);
    auto c = config::ConfigFromText(text);
    EXPECT_EQ(c.Proxy, config::ProxySettings{});
    EXPECT_EQ(c.PausedUntil, 0);
  }
}

TEST(CheckProxySettings, ManualAddresses) {
  struct Case {
    const char* given;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example:3128/", "http://proxy.example:3128"},
      {"socks5://10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"socks5h://10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"proxy.example", nullptr},
      {"proxy.example:0", nullptr},
      {"proxy.example:65536", nullptr},
      {"proxy.example:31x8", nullptr},
      {"user:pw@proxy.example:3128", nullptr},
      {"::1:3128", nullptr},
      {"https://proxy.example:443", nullptr},
      {":3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = config::CheckProxySettings({config::kProxyManual, c.given, "left over"});
    ASSERT_EQ(r.ok(), c.want != nullptr) << (r ? r->Manual : r.error().Text());
    if (r) {
      EXPECT_EQ(r->Manual, c.want);
      EXPECT_EQ(r->PacURL, "");
    }
  }
}

// A settings file that opens but cannot be read: the reader falls back to the
// default, the writer reports it (the file buffer throws on such a read).
TEST(ConfigDB, UnreadableSettingsFile) {
  TempHome home;
  auto db = config::NewConfigDB();
  ASSERT_EQ(::mkdir(home.data().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.data() + "/config.json").c_str(), 0700), 0);
  EXPECT_TRUE(db->GetForceHomeFileLocalStorage());
  auto err = db->SetForceHomeFileLocalStorage(false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("config.json"), std::string::npos) << err.Text();

  // Nested too deep to walk: the defaults, as for any value that does not decode.
  ASSERT_EQ(::rmdir((home.data() + "/config.json").c_str()), 0);
  WriteAll(home.data() + "/config.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(db->GetForceHomeFileLocalStorage());
  ASSERT_FALSE(db->SetForceHomeFileLocalStorage(false));
  EXPECT_FALSE(db->GetForceHomeFileLocalStorage());
}

// A link planted at the settings file or beside it: the settings never go
// into its target, and the link is left as it was.
TEST(ConfigDB, APlantedLinkIsNotWrittenThrough) {
  TempHome home;
  ASSERT_EQ(::mkdir(home.data().c_str(), 0700), 0);
  const std::string path = home.data() + "/config.json";
  const std::string target = home.path() + "/elsewhere";
  WriteAll(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto db = config::NewConfigDB();
  auto err = db->SetForceHomeFileLocalStorage(false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("link"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  // No temporary file is left behind.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(home.data())) n += e.path() != path;
  EXPECT_EQ(n, 0u);
}

TEST(PreferredUILanguage, FromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lcall;
    const char* lang;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"fr_FR:de", nullptr, "en_US.UTF-8", {"fr-FR", "de", "en-US"}},
      {nullptr, "de_DE.UTF-8@euro", "en_US.UTF-8", {"de-DE"}},
      {nullptr, nullptr, "C", {}},
      {"", nullptr, "en_GB.UTF-8", {"en-GB"}},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (auto* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (auto& c : cases) {
    for (auto* n : names) ::unsetenv(n);
    if (c.language) ::setenv("LANGUAGE", c.language, 1);
    if (c.lcall) ::setenv("LC_ALL", c.lcall, 1);
    if (c.lang) ::setenv("LANG", c.lang, 1);
    auto got = windowsx::GetUserPreferredUILanguage();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  for (auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
}

}  // namespace

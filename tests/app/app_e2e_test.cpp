// The built vantry-desktop, started as a user would start it.
#include <gtest/gtest.h>

#include "app/proc.h"
#include "config/users.h"
#include "srv/auth/auth.h"
#include "srv/srv.h"
#include "srv/fakes.h"
#include "testserver/testserver.h"
#include "tools/testserver/shared.h"
#include "x/httpx/httpx.h"
#include "x/windowsx/browser/browser.h"
#include "x/windowsx/cred/credentials.h"

namespace {

using apptest::Home;
using apptest::LineOf;
using apptest::Proc;

const std::string kBin = VANTRY_DESKTOP_BIN;

TEST(AppE2E, FlagsAndHandOverWithoutAnInstance) {
  Home home;
  {
    Proc p(kBin, {"-verbose"}, home);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Err().find("flag provided but not defined: -verbose"), std::string::npos);
    EXPECT_NE(p.Err().find("  -loginfile\n    \tWrite output in file\n"), std::string::npos);
  }
  {
    // Asked for, the help goes to standard output and says what drives the program.
    Proc p(kBin, {"-help"}, home);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Out().find("  -debug\n    \tDebug logger output\n"), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find("vantryctl"), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err(), "");
  }
  {
    Proc p(kBin, {"vantry-desktop://oauth2/callback?code=c&state=s"}, home);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Err().find(" Sending oAuth URL\n"), std::string::npos);
    EXPECT_NE(p.Err().find(" Error server is not running: "), std::string::npos) << p.Err();
    EXPECT_EQ(p.Err().find("Starting the APP"), std::string::npos) << "no service started";
  }
  // Behind a flag too, the URL (not the flag) is what is handed over.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"https://host:port/x"}, {"-debug", "https://host:port/x"}}) {
    Proc p(kBin, args, home);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Err().find(" Error parsing oAuth URL: parse \"https://host:port/x\""), std::string::npos)
        << p.Err();
    EXPECT_EQ(p.Err().find("Error server is not running"), std::string::npos) << "never connects";
  }
}

class RunningInstance : public ::testing::TestWithParam<int> {};

TEST_P(RunningInstance, SecondStartsThenStopOnSignal) {
  Home home;
  Proc first(kBin, {}, home);
  ASSERT_TRUE(first.WaitForErr("No account signed in"));

  Proc show(kBin, {}, home);
  EXPECT_EQ(show.Wait(), 0);
  EXPECT_NE(show.Err().find("\tOpeningMainWindow\t"), std::string::npos) << show.Err();
  EXPECT_EQ(show.Err().find("Error"), std::string::npos) << show.Err();
  EXPECT_TRUE(first.WaitForErr("\tOpeningMainWindow\t"));

  Proc url(kBin, {"vantry-desktop://oauth2/callback?code=c"}, home);
  EXPECT_EQ(url.Wait(), 0);
  EXPECT_EQ(url.Err().find("Error"), std::string::npos) << url.Err();
  EXPECT_TRUE(first.WaitForErr(" Error getting token url: State not found\n"));
  EXPECT_TRUE(first.WaitForErr(" Connection closed\n"));

  first.Signal(GetParam());
  EXPECT_EQ(first.Wait(), 0);
  std::string log = first.Err();
  auto watcher = LineOf(log, "\tStopping global watcher\t");
  auto server = LineOf(log, "\tStopping server\t");
  auto app = LineOf(log, "\tStopping the APP\t");
  ASSERT_NE(app, std::string::npos) << log;
  EXPECT_LT(watcher, server);
  EXPECT_LT(server, app);
  EXPECT_EQ(log.find('\n', app), log.size() - 1) << "the last line";
  EXPECT_NE(LineOf(log, "\tStarting the APP\t{\"version\":\"v1.1.5\"}"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, RunningInstance, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST(AppE2E, LogFileIsAppendedAcrossRunsAndProfileTruncated) {
  Home home;
  const std::string logFile = home.runtime() + "/vantry-desktop.log";
  const std::string profile = home.runtime() + "/vantry-desktop-profile.log";
  {
    Proc p(kBin, {}, home);
    ASSERT_TRUE(p.WaitForErr("No account signed in"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(logFile)) << "no file without -loginfile";
  }
  std::ofstream(profile) << "a profile of an earlier run";
  for (int run = 0; run < 2; ++run) {
    Proc p(kBin, {"-loginfile", "--cpu-profile"}, home);
    ASSERT_TRUE(p.WaitForErr("No account signed in"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  std::string log = apptest::ReadFile(logFile);
  size_t starts = 0;
  for (size_t p = log.find("\tStarting the APP\t"); p != std::string::npos;
       p = log.find("\tStarting the APP\t", p + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u);
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(apptest::ReadFile(profile).find("earlier run"), std::string::npos);

  // A link planted where the log goes is refused, not followed.
  std::filesystem::remove(logFile);
  std::ofstream(home.root() + "/victim") << "";
  ASSERT_EQ(::symlink((home.root() + "/victim").c_str(), logFile.c_str()), 0);
  Proc p(kBin, {"-loginfile"}, home);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Out().find(logFile), std::string::npos) << p.Out();
  EXPECT_EQ(std::filesystem::file_size(home.root() + "/victim"), 0u);
}

TEST(AppE2E, StoredAccountIsWatched) {
  Home home;
  auto* service = testserver::Shared();
  auto tokens = service->IssueTokens(service->DefaultSub());
  config::Token t;
  t.AccessToken = tokens.access_token;
  t.RefreshToken = tokens.refresh_token;
  t.TokenType = "Bearer";
  t.Email = "user@example.com";
  t.Domain = service->Domain();
  std::filesystem::create_directories(home.data());
  auto db = config::NewUsersDB(windowsx::NewFileStore(home.data() + "/credentials.json"));
  ASSERT_TRUE(db->SaveToken(t));

  Proc p(kBin, {}, home);
  ASSERT_TRUE(p.WaitForErr("\tAccount added\t"));
  EXPECT_NE(p.Err().find("\"email\":\"user@example.com\""), std::string::npos);
  EXPECT_EQ(p.Err().find("No account signed in"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/xdg-open.log")) << "no folder opened at start";
}

// The sign-in as it happens: the instance starts it, the browser follows the
// service's redirect to the callback address, and the desktop's handler starts
// a second vantry-desktop with that address, which hands it over.
TEST(AppE2E, SignInThroughTheCallbackStoresTheAccountAndStartsItsSession) {
  Home home;
  auto* service = testserver::Shared();
  home.Enter();

  srvtest::FakeSessions sessions;
  std::vector<std::string> opened;
  std::mutex mu;
  srv::Options o;
  o.users.startSession = sessions.Starter();
  o.users.deleteUserCloudProvider = [](const std::string&) { return std::vector<errx::Error>{}; };
  o.users.openFolder = [&](const std::string& path) {
    std::lock_guard<std::mutex> l(mu);
    opened.push_back(path);
    return errx::Error{};
  };
  srvtest::TestLog log;
  syncx::WaitGroup wg;
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  auto q = std::make_shared<notify::Queue>();
  auto h = srv::Serve(ctx, wg, log.logger, q, o);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(srvtest::NextEvent(*q), (notify::Item{"", notify::NoUser{}}));

  int handOver = -1;
  std::string handOverErr;
  browser::SetOpener([&](const std::string& authURL) -> errx::Error {
    httpx::Options ho;
    ho.followRedirects = false;
    httpx::Request req;
    req.url = authURL;
    auto res = httpx::NewClient(ho)->Do(contextx::Background(), req);
    if (!res) return res.error();
    auto location = (*res)->Header("Location");
    (*res)->Discard();
    if (!location) return errx::Error::New("no redirect");
    Proc second(kBin, {*location}, home);
    handOver = second.Wait();
    handOverErr = second.Err();
    return {};
  });
  ASSERT_FALSE(auth::Authenticate(service->Domain()));
  browser::SetOpener(nullptr);
  EXPECT_EQ(handOver, 0);
  EXPECT_EQ(handOverErr.find("Error"), std::string::npos) << handOverErr;

  auto e = srvtest::NextEvent(*q);
  EXPECT_EQ(e.Sub, service->DefaultSub());
  EXPECT_EQ(e.Payload, notify::Payload(notify::UserStatus{true, true, "user@example.com",
                                                          service->Domain(), std::nullopt}));
  ASSERT_TRUE(srvtest::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !opened.empty();
  }));
  EXPECT_EQ(sessions.Starts(), 1u);
  EXPECT_EQ(sessions.At(0).sub, service->DefaultSub());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(opened, std::vector<std::string>{home.data() + "/" + service->DefaultSub()});
  }
  // Stored in the vault, where the next start finds it.
  auto stored = config::NewUsersDB(logx::Logger()).value()->GetUsers().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Sub, service->DefaultSub());

  // Pause, resume and removal through the service handle.
  (*h)->SubmitStartPauseRequest(false);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 0; }));
  (*h)->SubmitStartPauseRequest(true);
  ASSERT_TRUE(srvtest::Eventually([&] { return sessions.Running() == 1 && sessions.Starts() == 2; }));
  ASSERT_FALSE((*h)->DeleteUser(service->DefaultSub()));
  EXPECT_EQ(srvtest::NextEvent(*q),
            (notify::Item{service->DefaultSub(), notify::UserStatus{false, false, "", "", std::nullopt}}));
  EXPECT_EQ(sessions.Running(), 0);
  EXPECT_TRUE(config::NewUsersDB(logx::Logger()).value()->GetUsers().value().empty());

  cancel();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
}

}  // namespace

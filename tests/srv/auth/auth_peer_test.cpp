// Our sign-in against an OAuth 2 / OpenID server we did not write: what our
// own reference service shares with our client cannot hide a fault here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "config/users.h"
#include "srv/auth/auth.h"
#include "srv/auth/query.h"
#include "testserver/testserver.h"

extern char** environ;

namespace auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kSub = "3f2b8c1d-5e6a-4b7c-8d9e-0a1b2c3d4e5f";
const char* kEmail = "peer@example.org";

using auth_test::Query;

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = OAUTH_PEER_DIR;
    if (!fs::exists(dir / "node_modules" / "oauth2-mock-server"))
      GTEST_SKIP() << "independent OAuth server not installed: npm ci --prefix " << dir.string();
    ASSERT_FALSE(testserver::TrustProcessCa());
    tmp = fs::temp_directory_path() / ("oauth-peer-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    ASSERT_FALSE(testserver::WriteServerCertificate((tmp / "cert.pem").string(),
                                                    (tmp / "key.pem").string()));
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = (dir / "peer.mjs").string(), cert = (tmp / "cert.pem").string(),
                key = (tmp / "key.pem").string();
    const char* argv[] = {"node",  script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
                          "--sub", kSub,           "--email", kEmail,      nullptr};
    int rc = posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];
    if (rc != 0) {
      close(out[0]);
      GTEST_SKIP() << "node is not installed";
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ASSERT_EQ(line.rfind("PORT=", 0), 0u) << line;
    domain = "localhost:" + line.substr(5);
  }
  void TearDown() override {
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      int st;
      waitpid(pid, &st, 0);
    }
    if (!tmp.empty()) fs::remove_all(tmp);
  }

  fs::path tmp;
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string domain;
};

TEST_F(Peer, SignInAndRefreshAgainstAnIndependentServer) {
  std::map<std::string, std::string> callback;
  Authenticator::Options o;
  // The browser: this peer needs the redirect address in the request, where
  // the real service uses the one registered for the client.
  o.browser = [&](const std::string& url) {
    httpx::Options ho;
    ho.followRedirects = false;
    std::string full = url + "&redirect_uri=" + httpx::EscapeQuery("vantry-desktop://oauth2/callback");
    httpx::Request req;
    req.url = full;
    auto res = httpx::NewClient(ho)->Do(contextx::Background(), req);
    if (!res) return res.error();
    callback = Query(res.value()->Header("Location").value_or(""));
    res.value()->Discard();
    return errx::Error{};
  };
  Authenticator signin(o);
  ASSERT_FALSE(signin.Authenticate(domain));
  ASSERT_EQ(callback["state"].size(), 24u);
  auto token = signin.TokenFromCode(contextx::Background(), callback["code"], callback["state"]);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->Domain, domain);
  EXPECT_EQ(token->Email, kEmail);
  EXPECT_EQ(config::SubjectFromJWT(token->AccessToken).value(), kSub);
  EXPECT_FALSE(token->RefreshToken.empty());

  // A refresh of the (now expired) token through the same loop as in use.
  syncx::FakeClock clock;
  config::Token stored = *token;
  stored.Expiry = clock.WallNow() - 1h;
  ProviderOptions po;
  po.clock = &clock;
  auto fut = std::async(std::launch::async, [&] {
    return refreshToken(contextx::Background(), stored, po);
  });
  while (fut.wait_for(0s) != std::future_status::ready)
    if (clock.WaitForTimers(2, 50ms)) clock.Advance(1s);
  auto fresh = fut.get();
  // Success means the peer answered a refresh grant with an ID token: the
  // stored token itself carries none. (This peer may hand back the same
  // access token within one second, so the token text proves nothing.)
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Domain, domain);
  EXPECT_EQ(fresh->Email, kEmail);
}

}  // namespace
}  // namespace auth

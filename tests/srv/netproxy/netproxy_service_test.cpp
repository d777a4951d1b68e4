// Requests of the files API and of the token endpoint through a real proxy
// of the test's own. The reference service listens on 127.0.0.2 while its
// names resolve to 127.0.0.1: the direct route is refused, so a request
// that arrives went through the proxy (which counts its tunnels).
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api.h"
#include "srv/auth/auth.h"
#include "srv/netproxy/connect_proxy.h"
#include "srv/netproxy/fake_config.h"
#include "srv/netproxy/netproxy.h"
#include "testserver/testserver.h"

namespace netproxy {
namespace {

class ThroughProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(testserver::TrustProcessCa());
    testserver::Options o;
    o.host = "127.0.0.2";
    o.client_id = auth::ClientID();
    auto s = testserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  void SetUp() override {
    proxy = std::make_unique<proxytest::ConnectProxy>("127.0.0.2");
    Options o;
    o.cfg = cfg;
    o.vault = [v = vault] { return v; };
    o.log = logx::Logger(logx::Config{logx::Level::Debug, false, {sink}});
    router = std::make_shared<Router>(o);
    httpx::SetDefaultProxyRouter(router);
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  void TearDown() override {
    httpx::SetDefaultProxyRouter(nullptr);
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) unsetenv(v);
  }

  std::shared_ptr<api::Handle> Files() {
    return api::New([](const contextx::Context&, bool) -> errx::Result<config::Token> {
      config::Token t;
      t.AccessToken = srv->IssueTokens("").access_token;
      t.Domain = srv->Domain();
      return t;
    });
  }

  // A small sync's worth of calls: a listing, an upload, its download and
  // a token refresh.
  errx::Error Exchange() {
    contextx::Context ctx;
    auto files = Files();
    auto root = files->GetMetadata(ctx, "/");
    if (!root) return root.error();
    std::string dir = ::testing::TempDir() + "netproxy_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/up.txt", std::ios::binary) << "through the proxy";
    auto f = api::OpenFile(dir + "/up.txt");
    if (!f) return f.error();
    auto up = files->UploadFile(ctx, "/home/up.txt", **f);
    if (!up) return up.error();
    auto down = files->DownloadFile(ctx, "/home/up.txt", 0, 17);
    if (!down) return down.error();
    char buf[64];
    std::string got;
    for (;;) {
      auto n = (*down)->Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    (*down)->Close();
    if (got != "through the proxy") return errx::Error::New("downloaded \"" + got + "\"");
    config::Token stored;
    stored.RefreshToken = srv->IssueTokens("").refresh_token;
    stored.Domain = srv->Domain();
    auto refreshed = auth::refreshToken(ctx, stored, {});
    if (!refreshed) return refreshed.error();
    return {};
  }

  std::string Api() const { return "api." + srv->Domain(); }
  std::string OAuth() const { return "oauth." + srv->Domain(); }

  static testserver::Server* srv;
  std::shared_ptr<proxytest::MemoryConfig> cfg = std::make_shared<proxytest::MemoryConfig>();
  std::shared_ptr<windowsx::CredentialStore> vault = windowsx::NewMemoryStore();
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  std::unique_ptr<proxytest::ConnectProxy> proxy;
  std::shared_ptr<Router> router;
};

testserver::Server* ThroughProxy::srv = nullptr;

TEST_F(ThroughProxy, WithoutAProxyTheServiceCannotBeReached) {
  ASSERT_FALSE(cfg->SetProxy({config::kProxyNone, "", ""}));
  auto err = Exchange();
  EXPECT_TRUE(err);
  EXPECT_TRUE(proxy->Tunnels().empty());
}

TEST_F(ThroughProxy, ManualAndEnvironmentModesCarryEveryRequest) {
  struct Case {
    const char* name;
    config::ProxySettings settings;
    const char* env;  // the variable naming the proxy
  };
  const Case cases[] = {
      {"manual", {config::kProxyManual, "", ""}, nullptr},
      {"environment", {config::kProxySystem, "", ""}, "https_proxy"},
      {"environment, upper case", {config::kProxySystem, "", ""}, "HTTPS_PROXY"},
      {"environment, all_proxy", {config::kProxySystem, "", ""}, "all_proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto s = c.settings;
    if (s.Mode == config::kProxyManual) s.Manual = proxy->Address();
    ASSERT_FALSE(cfg->SetProxy(s));
    if (c.env) setenv(c.env, ("http://" + proxy->Address()).c_str(), 1);
    auto err = Exchange();
    ASSERT_FALSE(err) << err.Text();
    auto t = proxy->Tunnels();
    EXPECT_GE(t[Api()], 1);
    EXPECT_GE(t[OAuth()], 1);
    EXPECT_EQ(t.size(), 2u);
    TearDown();
  }
}

TEST_F(ThroughProxy, EnvironmentNoProxyIsHonoured) {
  setenv("https_proxy", ("http://" + proxy->Address()).c_str(), 1);
  setenv("no_proxy", "oauth.localhost", 1);
  auto toApi = router->Route("https://" + Api() + "/vantry/v1/files/");
  ASSERT_TRUE(toApi) << toApi.error().Text();
  EXPECT_EQ(toApi->url, "http://" + proxy->Address());
  auto toOAuth = router->Route("https://" + OAuth() + "/oauth2/token");
  ASSERT_TRUE(toOAuth) << toOAuth.error().Text();
  EXPECT_EQ(toOAuth->url, "");
  unsetenv("no_proxy");
}

TEST_F(ThroughProxy, PacFilePicksTheProxyForOneHostAndDirectForAnother) {
  proxy->SetPac("function FindProxyForURL(url, host) {\n"
                "  if (dnsDomainIs(host, \"api.localhost\")) return \"PROXY " + proxy->Address() + "\";\n"
                "  return \"DIRECT\";\n"
                "}\n");
  ASSERT_FALSE(cfg->SetProxy({config::kProxyPac, "", "http://" + proxy->Address() + "/proxy.pac"}));
  auto toApi = router->Route("https://" + Api() + "/vantry/v1/files/");
  ASSERT_TRUE(toApi) << toApi.error().Text();
  EXPECT_EQ(toApi->url, "http://" + proxy->Address());
  auto toOAuth = router->Route("https://" + OAuth() + "/oauth2/token");
  ASSERT_TRUE(toOAuth) << toOAuth.error().Text();
  EXPECT_EQ(toOAuth->url, "");
  EXPECT_GE(proxy->PacFetches(), 1);

  auto root = Files()->GetMetadata(contextx::Context{}, "/");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(proxy->Tunnels()[Api()], 1);
}

TEST_F(ThroughProxy, ProxyAskingForCredentialsGivesOneErrorOnce) {
  proxy->RequireBasic("YWxpY2U6czNjcmV0");  // alice:s3cret
  ASSERT_FALSE(cfg->SetProxy({config::kProxyManual, proxy->Address(), ""}));
  auto files = Files();
  for (int i = 0; i < 3; ++i) {
    auto root = files->GetMetadata(contextx::Context{}, "/");
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().Is(httpx::ErrProxyAuth())) << root.error().Text();
    EXPECT_NE(root.error().Text().find("The proxy asks for a user name and password"), std::string::npos)
        << root.error().Text();
  }
  EXPECT_EQ(proxy->Refused(), 1);
  size_t errors = 0;
  for (auto& l : sink->Lines()) errors += l.find("The proxy asks for a user name and password") != std::string::npos;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(router->Problem(), "The proxy asks for a user name and password");

  ASSERT_FALSE(config::WriteProxyCredentials(*vault, {"alice", "s3cret"}));
  router->Reload();
  auto root = files->GetMetadata(contextx::Context{}, "/");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(proxy->Tunnels()[Api()], 1);
  for (auto& l : sink->Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

}  // namespace
}  // namespace netproxy

// The route choice over stand-in lookups and a fake clock.
#include "srv/netproxy/netproxy.h"

#include <gtest/gtest.h>

#include "srv/netproxy/fake_config.h"
#include "x/syncx/clock.h"

namespace netproxy {
namespace {

using windowsx::ProxyRoute;

ProxyRoute Http(std::string host, int port) { return ProxyRoute{false, false, std::move(host), port}; }

struct Fixture {
  std::shared_ptr<proxytest::MemoryConfig> cfg = std::make_shared<proxytest::MemoryConfig>();
  std::shared_ptr<windowsx::CredentialStore> vault = windowsx::NewMemoryStore();
  syncx::FakeClock clock;
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  std::vector<std::string> systemAsked, pacAsked;
  std::unique_ptr<Router> router;

  explicit Fixture(config::ProxySettings s) {
    EXPECT_FALSE(cfg->SetProxy(s));
    Options o;
    o.cfg = cfg;
    o.vault = [v = vault] { return v; };
    o.clock = &clock;
    o.log = logx::Logger(logx::Config{logx::Level::Debug, false, {sink}});
    o.system = [this](const std::string& url) -> errx::Result<std::vector<ProxyRoute>> {
      systemAsked.push_back(url);
      if (url.find("intranet") != std::string::npos) return std::vector<ProxyRoute>{ProxyRoute{}};
      return std::vector<ProxyRoute>{Http("sys.example", 8080), Http("second.example", 8080)};
    };
    o.pac = [this](const std::string& pac, const std::string& url) -> errx::Result<std::vector<ProxyRoute>> {
      pacAsked.push_back(pac + " " + url);
      if (url.find("api.") != std::string::npos)
        return std::vector<ProxyRoute>{ProxyRoute{false, true, "socks.example", 1080}};
      return std::vector<ProxyRoute>{ProxyRoute{}};
    };
    router = std::make_unique<Router>(o);
  }
  std::string Route(const std::string& url) {
    auto r = router->Route(url);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->url : "<error>";
  }
  size_t Errors() {
    size_t n = 0;
    for (auto& l : sink->Lines()) n += l.find("ERROR") != std::string::npos;
    return n;
  }
};

TEST(Router, EachModeRoutesEachTarget) {
  struct Case {
    const char* name;
    config::ProxySettings settings;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"none", {"none", "", ""}, "https://api.example/x", ""},
      {"manual http", {"manual", "proxy.example:3128", ""}, "https://api.example/x", "http://proxy.example:3128"},
      {"manual socks", {"manual", "socks5://10.0.0.1:1080", ""}, "https://api.example/x", "socks5h://10.0.0.1:1080"},
      {"manual ipv6", {"manual", "http://[::1]:3128", ""}, "https://api.example/x", "http://[::1]:3128"},
      {"system, first named", {"system", "", ""}, "https://api.example/x", "http://sys.example:8080"},
      {"system, direct", {"system", "", ""}, "https://intranet.example/x", ""},
      {"pac, proxied host", {"pac", "", "http://wpad.example/p.pac"}, "https://api.example/x",
       "socks5h://socks.example:1080"},
      {"pac, direct host", {"pac", "", "http://wpad.example/p.pac"}, "https://oauth.example/token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.settings);
    EXPECT_EQ(f.Route(c.url), c.want);
  }
}

TEST(Router, CredentialsGoOnlyToAProxy) {
  Fixture f({"system", "", ""});
  ASSERT_FALSE(config::WriteProxyCredentials(*f.vault, {"alice", "s3cret"}));
  auto proxied = f.router->Route("https://api.example/x");
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->user, "alice");
  EXPECT_EQ(proxied->password, "s3cret");
  auto direct = f.router->Route("https://intranet.example/x");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->url, "");
  EXPECT_EQ(direct->user, "");
  EXPECT_EQ(direct->password, "");
}

TEST(Router, SystemAnswersAreKeptPerHostForMinutes) {
  Fixture f({"system", "", ""});
  f.Route("https://api.example/a");
  f.Route("https://api.example/b?c=d");
  f.Route("https://API.example/e");
  EXPECT_EQ(f.systemAsked.size(), 1u);
  f.Route("https://api.example:8443/a");
  f.Route("https://oauth.example/token");
  EXPECT_EQ(f.systemAsked.size(), 3u);
  f.clock.Advance(kRouteTTL - std::chrono::seconds(1));
  f.Route("https://api.example/a");
  EXPECT_EQ(f.systemAsked.size(), 3u);
  f.clock.Advance(std::chrono::seconds(1));
  f.Route("https://api.example/a");
  EXPECT_EQ(f.systemAsked.size(), 4u);
}

TEST(Router, AFailedLookupGoesDirectAndIsNotRepeatedAtOnce) {
  Fixture f({"pac", "", "http://wpad.example/p.pac"});
  int calls = 0;
  Options o;
  o.cfg = f.cfg;
  o.clock = &f.clock;
  o.pac = [&](const std::string&, const std::string&) -> errx::Result<std::vector<ProxyRoute>> {
    ++calls;
    return errx::Error::New("PAC server down");
  };
  Router r(o);
  for (int i = 0; i < 3; ++i) {
    auto got = r.Route("https://api.example/x");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, "");
  }
  EXPECT_EQ(calls, 1);
}

TEST(Router, SettingsChangesTakeEffectWithinSeconds) {
  Fixture f({"manual", "one.example:3128", ""});
  EXPECT_EQ(f.Route("https://api.example/x"), "http://one.example:3128");
  ASSERT_FALSE(f.cfg->SetProxy({"manual", "two.example:3128", ""}));
  f.clock.Advance(kSettingsTTL);
  EXPECT_EQ(f.Route("https://api.example/x"), "http://two.example:3128");
  ASSERT_FALSE(f.cfg->SetProxy({"none", "", ""}));
  f.router->Reload();
  EXPECT_EQ(f.Route("https://api.example/x"), "");
}

// A proxy that wants credentials is told once and then left alone until
// the credentials change or the back-off passes: no request storm.
TEST(Router, AuthRefusalIsReportedOnceAndHoldsRequests) {
  Fixture f({"manual", "proxy.example:3128", ""});
  auto p = f.router->Route("https://api.example/x");
  ASSERT_TRUE(p);
  f.router->AuthRequired(*p);
  f.router->AuthRequired(*p);  // a second request that was under way
  EXPECT_EQ(f.Errors(), 1u);
  EXPECT_EQ(f.router->Problem(), "The proxy asks for a user name and password");
  for (int i = 0; i < 3; ++i) {
    auto held = f.router->Route("https://api.example/x");
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().Is(httpx::ErrProxyAuth()));
  }

  // New credentials: tried at once (after the settings are read again).
  ASSERT_FALSE(config::WriteProxyCredentials(*f.vault, {"alice", "s3cret"}));
  f.router->Reload();
  auto withCreds = f.router->Route("https://api.example/x");
  ASSERT_TRUE(withCreds);
  EXPECT_EQ(withCreds->user, "alice");
  f.router->AuthRequired(*withCreds);
  EXPECT_EQ(f.router->Problem(), "The proxy refused its user name and password");
  auto refused = f.router->Route("https://api.example/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(httpx::ErrProxyAuth()));
  EXPECT_EQ(refused.error().Text(), "The proxy refused its user name and password");
  EXPECT_EQ(f.Errors(), 2u);
  for (auto& l : f.sink->Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

  // The same credentials again once the back-off has passed.
  f.clock.Advance(kAuthBackoff);
  EXPECT_TRUE(f.router->Route("https://api.example/x"));
  EXPECT_EQ(f.router->Problem(), "");
}

}  // namespace
}  // namespace netproxy

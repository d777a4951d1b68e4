#include "x/urlx/urlx.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* raw;
  bool ok;
  const char* scheme;
  const char* host;
  const char* path;
  const char* query;
};

TEST(UrlxTest, Parse) {
  const ParseCase cases[] = {
      {"vantry-desktop://oauth2/callback?code=abc&state=x%3D%3D", true, "vantry-desktop", "oauth2",
       "/callback", "code=abc&state=x%3D%3D"},
      {"https://oauth.localhost:8443/oauth2/auth?a=1", true, "https", "oauth.localhost:8443",
       "/oauth2/auth", "a=1"},
      {"HTTP://[::1]:80/p%20q", true, "http", "[::1]:80", "/p q", ""},
      {"/relative/path?x=1", true, "", "", "/relative/path", "x=1"},
      {"mailto:someone@example.com", true, "mailto", "", "", ""},
      {"-debug", true, "", "", "-debug", ""},
      {"", true, "", "", "", ""},
      // What makes an address unreadable.
      {"https://host/\x01", false, "", "", "", ""},
      {"https://host/\x7f", false, "", "", "", ""},
      {":nothing", false, "", "", "", ""},
      {"https://host/%zz", false, "", "", "", ""},
      {"https://host/%4", false, "", "", "", ""},
      {"https://host:port/", false, "", "", "", ""},
      {"https://ho st/", false, "", "", "", ""},
      {"https://[::1/", false, "", "", "", ""},
      {"a:b/c", true, "a", "", "", ""},
      {"1a:b", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = urlx::Parse(c.raw);
    ASSERT_EQ(u.ok(), c.ok) << (u ? "" : u.error().Text());
    if (!c.ok) {
      EXPECT_EQ(u.error().Text().rfind("parse \"", 0), 0u) << u.error().Text();
      continue;
    }
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
  }
}

TEST(UrlxTest, ErrorsQuoteControlCharacters) {
  auto u = urlx::Parse("bad\x1b[2J\"x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "parse \"bad\\x1b[2J\\\"x\": net/url: invalid control character in URL");
}

TEST(UrlxTest, HostnameAndPort) {
  auto u = urlx::Parse("https://user@oauth.localhost:8443/x").value();
  EXPECT_EQ(u.User, "user");
  EXPECT_EQ(u.Hostname(), "oauth.localhost");
  EXPECT_EQ(u.Port(), "8443");
  auto v6 = urlx::Parse("https://[::1]/x").value();
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "");
}

TEST(UrlxTest, ParseQuery) {
  auto q = urlx::ParseQuery("code=a+b%2Fc&state=s%3D%3D&state=second&empty=&bad=%zz&k;x=1&&flag");
  EXPECT_EQ(q.Get("code"), "a b/c");
  EXPECT_EQ(q.Get("state"), "s==");  // the first value
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_FALSE(q.Has("bad"));  // a broken escape drops the pair
  EXPECT_FALSE(q.Has("k;x"));
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("missing"), "");
}

}  // namespace

#include <gtest/gtest.h>

#include "srv/auth/auth.h"

namespace auth {
namespace {

using json = nlohmann::json;

std::string B64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : s) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += a[(val >> bits) & 63];
      bits -= 6;
    }
  }
  if (bits > -6) out += a[((val << 8) >> (bits + 8)) & 63];
  return out;
}

std::string Jwt(const std::string& claims) {
  return B64(R"({"alg":"RS256","typ":"JWT"})") + "." + B64(claims) + ".c2ln";
}

TokenAnswer Answer(json raw) {
  TokenAnswer a;
  a.Token.AccessToken = "at";
  a.Token.RefreshToken = "rt";
  a.Raw = std::move(raw);
  return a;
}

TEST(UpgradeToken, DomainAndEmailComeFromTheIdToken) {
  struct Case {
    std::string claims;
    std::string email, domain;
  } cases[] = {
      {R"({"iss":"https://oauth.example.com","email":"a@b.c","sub":"s"})", "a@b.c", "example.com"},
      {R"({"iss":"https://oauth.localhost:8443/","email":"a@b.c"})", "a@b.c", "localhost:8443"},
      // Without the "oauth." prefix the whole host is the domain.
      {R"({"iss":"https://login.example.com","email":"x@y"})", "x@y", "login.example.com"},
      {R"({"iss":"https://user@oauth.example.com:99/p?q"})", "", "example.com:99"},
      {R"({"email":42})", "", ""},
      {R"({"iss":7,"email":"e@f"})", "e@f", ""},
  };
  for (const auto& c : cases) {
    auto t = upgradeToken(Answer({{"id_token", Jwt(c.claims)}, {"access_token", "at"}}));
    ASSERT_TRUE(t) << c.claims << ": " << t.error().Text();
    EXPECT_EQ(t->Email, c.email) << c.claims;
    EXPECT_EQ(t->Domain, c.domain) << c.claims;
    EXPECT_EQ(t->AccessToken, "at");
    EXPECT_EQ(t->RefreshToken, "rt");
  }
}

TEST(UpgradeToken, Failures) {
  struct Case {
    json raw;
    std::string text;
  } cases[] = {
      {{{"error", "invalid_grant"}}, "Error sent by the server: invalid_grant"},
      {{{"error", "invalid_grant"}, {"error_description", "expired"}, {"id_token", "x"}},
       "Error sent by the server: invalid_grant: expired"},
      {json::object(), "Token is not containing an id token"},
      {{{"id_token", 5}}, "Token is not containing an id token"},
      {{{"id_token", "a.b"}},
       "Error parsing id token: token contains an invalid number of segments\n"},
      {{{"id_token", "!!.e30.x"}}, "Error parsing id token: illegal base64 data in header\n"},
      {{{"id_token", Jwt("[1,2]")}}, "Error unmarshal id token: claims are not a JSON object\n"},
      {{{"id_token", Jwt(R"({"iss":"::nope"})")}}, "parse \"::nope\": missing protocol scheme"},
      {{{"id_token", Jwt(R"({"iss":"https://h:x"})")}},
       "parse \"https://h:x\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto t = upgradeToken(Answer(c.raw));
    ASSERT_FALSE(t) << c.raw.dump();
    EXPECT_EQ(t.error().Text(), c.text) << c.raw.dump();
  }
  EXPECT_TRUE(upgradeToken(Answer(json::object())).error().Is(NoIdToken()));
}

TEST(OAuthSettings, EndpointsScopesAndClient) {
  auto c = newOAuth2Client("example.com:8443");
  EXPECT_EQ(c.AuthURL, "https://oauth.example.com:8443/oauth2/auth");
  EXPECT_EQ(c.TokenURL, "https://oauth.example.com:8443/oauth2/token");
  EXPECT_EQ(c.Scopes, (std::vector<std::string>{"offline", "openid", "vantry", "quillmar", "email"}));
  EXPECT_EQ(c.ClientID.size(), 36u);
}

TEST(OAuthSettings, OnlyPlainHostsAndPortsAreDomains) {
  for (const char* ok : {"example.com", "localhost:8443", "a-b.c.d", "127.0.0.1:1", "[::1]:443"})
    EXPECT_TRUE(ValidDomain(ok)) << ok;
  for (const char* bad : {"", "evil.com/x?", "user@host", "host:", "host:abc", "a b", "-x.com",
                          "host:1:2", "h\n", "x.com#frag", "[zz]:1"})
    EXPECT_FALSE(ValidDomain(bad)) << bad;
}

}  // namespace
}  // namespace auth

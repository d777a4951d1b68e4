/*
 * Tests for the sign-in helpers, each walking a table of cases and naming the failing input.
 * upgradeToken turns a token answer into a token whose e-mail and domain come from the id token.
 * newOAuth2Client and ValidDomain cover endpoints and domain checks. FetchToken is run against
 * canned HTTP answers on a fake clock, and PKCE is checked against a fixed example. B64, Jwt and
 * Answer build JWT-shaped strings and token answers for these tables.
 */
#include <gtest/gtest.h>

#include "srv/auth/auth.h"
#include "x/httpx/canned.h"

namespace auth {
namespace {

using json = nlohmann::json;

// Base64url without padding: val collects input bits and bits counts how many are still unsent,
// emitting 6 at a time. Example "a" (97): bits becomes 2, so (97>>2)&63 = 24 gives 'Y', leaving
// bits at -4 for the tail step.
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
  // Pads the leftover bits with zeros up to 6. For "a": ((97<<8)>>4)&63 = 1552&63 = 16 gives 'Q',
  // so the result is "YQ".
  if (bits > -6) out += a[((val << 8) >> (bits + 8)) & 63];
  return out;
}

// Header, claims and a fixed third segment joined by dots, so only the claims vary between cases.
std::string Jwt(const std::string& claims) {
  return B64(R"({"alg":"RS256","typ":"JWT"})") + "." + B64(claims) + ".c2ln";
}

// Token holds fixed "at" and "rt", so the tests can check that upgradeToken carries them through,
// while Raw supplies the id token.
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

// A server "error" wins even when an id token is present, and a description is appended after ":
// ". A missing or non-string id_token gives one message. Parse and unmarshal texts end in a
// newline, and a malformed issuer URL fails the upgrade.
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
  // Callers can test the identity of the missing-id-token error with Is, not only its text.
  EXPECT_TRUE(upgradeToken(Answer(json::object())).error().Is(NoIdToken()));
}

// Both endpoints are built on "oauth." plus the domain, with the port kept.
TEST(OAuthSettings, EndpointsScopesAndClient) {
  auto c = newOAuth2Client("example.com:8443");
  EXPECT_EQ(c.AuthURL, "https://oauth.example.com:8443/oauth2/auth");
  EXPECT_EQ(c.TokenURL, "https://oauth.example.com:8443/oauth2/token");
  EXPECT_EQ(c.Scopes, (std::vector<std::string>{"offline", "openid", "vantry", "quillmar", "email"}));
  EXPECT_EQ(c.ClientID.size(), 36u);
}

// Accepted: a host name, an IPv4 address or a bracketed IPv6 address, each with an optional
// numeric port. Rejected: empty input, path, query or fragment, user info, an empty or non-numeric
// port, two ports, whitespace or control bytes, a leading hyphen and a bad bracket body.
TEST(OAuthSettings, OnlyPlainHostsAndPortsAreDomains) {
  for (const char* ok : {"example.com", "localhost:8443", "a-b.c.d", "127.0.0.1:1", "[::1]:443"})
    EXPECT_TRUE(ValidDomain(ok)) << ok;
  for (const char* bad : {"", "evil.com/x?", "user@host", "host:", "host:abc", "a b", "-x.com",
                          "host:1:2", "h\n", "x.com#frag", "[zz]:1"})
    EXPECT_FALSE(ValidDomain(bad)) << bad;
}

// Each call gets a fresh canned client that answers once with the given status and body.
errx::Result<TokenAnswer> Fetch(long status, std::string body, syncx::Clock& clock) {
  httpx::testing::CannedClient http(status, std::move(body));
  return FetchToken(contextx::Background(), http, newOAuth2Client("example.com"), {}, clock);
}

// The lifetime the answer gives its token, clamped: no clock arithmetic
// overflows, and 0 or below is a token that has already expired.
TEST(FetchToken, ExpiresInIsClampedAndZeroMeansExpired) {
  // With a fake clock, now stays fixed, so an expiry can be compared exactly with now plus the
  // lifetime.
  syncx::FakeClock clock;
  const auto now = clock.WallNow();
  // The ceiling for long lifetimes: 7.4e9 seconds, 1e300 and the string "1e19" all land on it
  // instead of overflowing.
  const auto max = std::chrono::duration_cast<std::chrono::system_clock::duration>(kMaxTokenLifetime);
  struct Case {
    std::string expiresIn;  // the member's JSON, empty for none
    std::optional<std::chrono::system_clock::duration> lifetime;  // none: no expiry
  } cases[] = {
      {"3600", std::chrono::seconds(3600)},
      {"\"3600\"", std::chrono::seconds(3600)},
      {"0", std::chrono::seconds(0)},
      {"-5", std::chrono::seconds(0)},
      {"-1e300", std::chrono::seconds(0)},
      {"7.4e9", max},
      {"9.9e9", max},
      {"1e300", max},
      {"\"1e19\"", max},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body = R"({"access_token":"a")";
    // An empty expiresIn leaves the member out entirely, which must act like null.
    if (!c.expiresIn.empty()) body += R"(,"expires_in":)" + c.expiresIn;
    body += "}";
    auto a = Fetch(200, body, clock);
    ASSERT_TRUE(a) << body << ": " << a.error().Text();
    if (c.lifetime) {
      EXPECT_EQ(a->Token.Expiry, now + *c.lifetime) << body;
      // A token is invalid at the instant of its expiry, so a lifetime of 0 or less counts as
      // already expired.
      EXPECT_FALSE(a->Token.Valid(now + *c.lifetime)) << body;
    } else {
      // With no usable expires_in, the expiry is the zero time, meaning no expiry.
      EXPECT_TRUE(dbtools::IsZeroTime(a->Token.Expiry)) << body;
    }
  }
  // Strings that are not numbers, "nan" included, fail with one fixed message.
  for (const char* bad : {R"({"access_token":"a","expires_in":"soon"})", R"({"access_token":"a","expires_in":"nan"})"})
    EXPECT_EQ(Fetch(200, bad, clock).error().Text(), "oauth2: cannot parse json: bad expires_in") << bad;
}

// Neither a deep answer nor a damaged or refusing one may crash sign-in, and
// no error quotes the answer's bytes (a service may echo what it was sent).
TEST(FetchToken, HostileAnswers) {
  syncx::FakeClock clock;
  // A marker string placed in bodies; each error text is checked not to contain it.
  const std::string secret = "rt-5e3b9c1d7a2f";
  struct Case {
    long status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"access_token":"a","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "oauth2: cannot parse json: JSON nested deeper than 64 levels"},
      {200, R"({"access_token":"a","refresh_token":")" + secret,
       "oauth2: cannot parse json: malformed JSON at byte 53: invalid string: missing closing quote"},
      {200, R"({"refresh_token":")" + secret + R"("})", "oauth2: server response missing access_token"},
      {400, R"({"error":"invalid_grant","error_description":"unknown token )" + secret + R"("})",
       "oauth2: cannot fetch token: 400 Bad Request: invalid_grant"},
      {400, R"({"error":")" + secret + R"("})", "oauth2: cannot fetch token: 400 Bad Request"},
      {401, "refresh_token=" + secret, "oauth2: cannot fetch token: 401 Unauthorized"},
      {503, std::string(100000, '['), "oauth2: cannot fetch token: 503 Service Unavailable"},
  };
  // The deep-nesting limit is 64, and a truncated string reports only its byte offset. The 400
  // answers quote invalid_grant but not the description or the marker code. Non-JSON bodies give
  // only the status line.
  for (const auto& c : cases) {
    auto a = Fetch(c.status, c.body, clock);
    ASSERT_FALSE(a) << c.body.substr(0, 80);
    EXPECT_EQ(a.error().Text(), c.want);
    EXPECT_EQ(a.error().Text().find(secret), std::string::npos);
  }
  // A refused refresh is still recognised by its prefix.
  EXPECT_EQ(Fetch(400, "{}", clock).error().Text().rfind(kRefusedRefreshPrefix, 0), 0u);
}

TEST(PKCE, S256AsRFC7636Computes) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two fresh pairs must differ. The verifier is 43 characters, the RFC 7636 minimum, drawn from
  // the base64url alphabet, and the challenge is the S256 of it.
  auto a = NewPKCE();
  auto b = NewPKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a->challenge, S256Challenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
}

}  // namespace
}  // namespace auth

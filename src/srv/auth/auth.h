// Sign-in through OAuth 2 in the user's browser, and access tokens for the
// files API client, refreshed when the service has refused one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/users.h"
#include "srv/notify/notify.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/httpx/httpx.h"
#include "x/syncx/clock.h"

namespace auth {

// Fixed error texts.
inline constexpr const char* kNotFound = "Not found";
inline constexpr const char* kStateNotFound = "State not found";
inline constexpr const char* kInvalidDomain = "Invalid domain";
inline constexpr const char* kIssuerMismatch = "The id token comes from another domain";
// The prefix of the error of a refresh that the token endpoint refused.
inline constexpr const char* kRefusedRefreshPrefix = "oauth2: cannot fetch token: 400 Bad Request";
// The same for an endpoint that refuses with 401 (a client it does not know).
inline constexpr const char* kUnauthorizedRefreshPrefix = "oauth2: cannot fetch token: 401 Unauthorized";

// A sign-in whose callback has not come within this time is forgotten.
inline constexpr std::chrono::minutes kStateLifetime{10};
// The longest access-token lifetime believed (a larger "expires_in" is
// taken as this).
inline constexpr std::chrono::hours kMaxTokenLifetime{24 * 365};
// How long one refresh may take.
inline constexpr std::chrono::seconds kRefreshTimeout{15};
// While an account waits for a new sign-in, the user is asked again at most
// this often.
inline constexpr std::chrono::minutes kSignInReminder{1};

// "Token is not containing an id token", compared by identity.
const errx::Error& NoIdToken();

// Build settings: the OAuth client identifier and the scopes asked for.
const std::string& ClientID();
const std::vector<std::string>& Scopes();

// The OAuth client settings of a service domain.
struct OAuth2Config {
  std::string ClientID;
  std::string AuthURL;   // "https://oauth." + domain + "/oauth2/auth"
  std::string TokenURL;  // "https://oauth." + domain + "/oauth2/token"
  std::vector<std::string> Scopes;
};
OAuth2Config newOAuth2Client(const std::string& domain);

// A domain is a host name or address with an optional port, nothing else: it
// is pasted into every address the program builds.
bool ValidDomain(const std::string& domain);

// The token endpoint's answer: the standard members plus the whole object.
struct TokenAnswer {
  config::Token Token;  // AccessToken, TokenType, RefreshToken, Expiry
  nlohmann::json Raw = nlohmann::json::object();
};

// Turns a token answer into the stored token (Email and Domain from the ID token).
errx::Result<config::Token> upgradeToken(const TokenAnswer& answer);

// Proof Key for Code Exchange (RFC 7636, method S256): a fresh verifier is
// kept with the pending sign-in and sent with the code; its challenge goes
// into the authorization address. A code intercepted on its way back (any
// program of the user can register the callback's URL scheme) is useless
// without the verifier.
struct PKCE {
  std::string verifier;   // 43 characters of the base64url alphabet
  std::string challenge;  // BASE64URL(SHA-256(verifier)), no padding
};
errx::Result<PKCE> NewPKCE();
std::string S256Challenge(std::string_view verifier);

// Posts a grant to the token endpoint and decodes the answer. A status other
// than 2xx fails with "oauth2: cannot fetch token: <code> <reason>", followed
// by ": <error code>" when the body names one of the standard OAuth error
// codes; nothing else of the body is quoted (a service may echo what it was
// sent). An "expires_in" of 0 or below makes a token that has already
// expired; no "expires_in" makes one without expiry.
errx::Result<TokenAnswer> FetchToken(const contextx::Context& ctx, httpx::Client& http,
                                     const OAuth2Config& cfg,
                                     std::vector<std::pair<std::string, std::string>> form,
                                     syncx::Clock& clock);

// Pending sign-ins: state -> domain and PKCE verifier, shared by the process.
class Authenticator {
 public:
  struct Options {
    std::shared_ptr<httpx::Client> http;                        // default: a new client
    std::function<errx::Error(const std::string& url)> browser;  // default: browser::Open
    syncx::Clock* clock = nullptr;                              // default: the real clock
  };
  Authenticator();
  explicit Authenticator(Options o);

  // Probes the domain, records a fresh state and opens the authorization
  // address in the browser.
  errx::Error Authenticate(const std::string& domain);
  // The same without the browser: the address to open (the companion
  // prints it when no browser can be started).
  errx::Result<std::string> AuthorizationURL(const std::string& domain);
  // Consumes the state and exchanges the code for a token.
  errx::Result<config::Token> TokenFromCode(const contextx::Context& ctx, const std::string& code,
                                            const std::string& state);
  // Sign-ins waiting for their callback (abandoned ones expire).
  size_t Pending() const;

 private:
  struct SignIn {
    std::string domain;
    std::string verifier;
    syncx::TimePoint started;
  };
  // Drops the sign-ins older than kStateLifetime; mu_ held.
  void Expire() const;

  Options opts_;
  mutable std::mutex mu_;
  mutable std::map<std::string, SignIn> states_;
};

// The process-wide sign-in table.
Authenticator& Default();
errx::Error Authenticate(const std::string& domain);
errx::Result<std::string> AuthorizationURL(const std::string& domain);
errx::Result<config::Token> TokenFromCode(const contextx::Context& ctx, const std::string& code,
                                          const std::string& state);

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // force = false: the stored token as it is; force = true: a refreshed one
  // (the one another caller refreshed while this one waited, if any). A
  // refresh that NeedsSignIn puts PleaseReAuthenticate on the queue; the
  // refused refresh token is not sent again, its error comes back at once
  // until a sign-in stores another (the question repeated at most every
  // kSignInReminder).
  virtual errx::Result<config::Token> RequestAccessToken(const contextx::Context& ctx,
                                                         bool force) = 0;
};

struct ProviderOptions {
  syncx::Clock* clock = nullptr;  // default: the real clock
  // Makes the dedicated client of one refresh attempt; default: a client
  // without keep-alive and at most one connection.
  std::function<std::shared_ptr<httpx::Client>()> attemptClient;
};

std::shared_ptr<TokenProvider> NewTokenProvider(std::shared_ptr<config::UsersDB> users,
                                                std::string sub, notify::QueuePtr notify,
                                                ProviderOptions opts = {});

// One refresh of a stored token through the token endpoint, whatever the
// stored token's expiry (the service refused it), within kRefreshTimeout.
errx::Result<config::Token> refreshToken(const contextx::Context& ctx, const config::Token& stored,
                                         const ProviderOptions& opts);

// Whether a refresh failure means the account must sign in again: the
// service refused the grant, or its answer lacks the access token or a
// readable ID token of the account's domain. Transport faults, time-outs and
// server errors do not.
bool NeedsSignIn(const errx::Error& err);

}  // namespace auth

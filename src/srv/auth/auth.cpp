#include "srv/auth/auth.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "x/encx/encx.h"
#include "x/jsonx/jsonx.h"
#include "x/randx/randx.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/browser/browser.h"

#ifndef VANTRY_OAUTH_CLIENT_ID
#define VANTRY_OAUTH_CLIENT_ID "5b0e3c9a-8f1d-4c2e-9a7b-3d6f1e2c4b8a"
#endif

namespace auth {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxTokenAnswer = 1 << 20;

syncx::Clock& ClockOf(syncx::Clock* c) { return c ? *c : syncx::RealClock(); }

std::string ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The error codes of RFC 6749 (5.2): the only part of an error answer that
// is shown.
bool StandardErrorCode(const std::string& e) {
  static const char* codes[] = {"invalid_request",     "invalid_client",   "invalid_grant",
                                "unauthorized_client", "unsupported_grant_type", "invalid_scope",
                                "access_denied",       "server_error",     "temporarily_unavailable"};
  for (const char* c : codes)
    if (e == c) return true;
  return false;
}

// How long the answer's "expires_in" says the token lives, within
// [0, kMaxTokenLifetime]; absent when it says nothing.
errx::Result<std::optional<std::chrono::seconds>> Lifetime(const json& j) {
  auto it = j.find("expires_in");
  if (it == j.end() || it->is_null()) return std::optional<std::chrono::seconds>();
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size())
      return errx::Error::New("oauth2: cannot parse json: bad expires_in");
  } else {
    return std::optional<std::chrono::seconds>();
  }
  if (std::isnan(v)) return errx::Error::New("oauth2: cannot parse json: bad expires_in");
  const double max = static_cast<double>(std::chrono::seconds(kMaxTokenLifetime).count());
  return std::optional<std::chrono::seconds>(std::chrono::seconds(static_cast<int64_t>(std::clamp(v, 0.0, max))));
}

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The host (with port) of an absolute address; empty when it has none.
errx::Result<std::string> UrlHost(const std::string& raw) {
  auto fail = [&](const std::string& why) {
    return errx::Error::New("parse \"" + raw + "\": " + why);
  };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  size_t colon = raw.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  std::string rest = raw;
  if (colon != std::string::npos) {
    bool scheme = std::isalpha(static_cast<unsigned char>(raw[0]));
    for (size_t i = 1; i < colon && scheme; i++) {
      unsigned char c = raw[i];
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) rest = raw.substr(colon + 1);
  }
  if (rest.rfind("//", 0) != 0) return std::string();
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  size_t at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  size_t bracket = host.rfind(']');
  size_t pc = host.rfind(':');
  if (pc != std::string::npos && (bracket == std::string::npos || pc > bracket)) {
    std::string port = host.substr(pc + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos)
      return fail("invalid port \":" + port + "\" after host");
  }
  return host;
}

}  // namespace

const errx::Error& NoIdToken() {
  static const errx::Error e = errx::Error::New("Token is not containing an id token");
  return e;
}

const std::string& ClientID() {
  static const std::string id = VANTRY_OAUTH_CLIENT_ID;
  return id;
}

const std::vector<std::string>& Scopes() {
  static const std::vector<std::string> s = {"offline", "openid", "vantry", "quillmar", "email"};
  return s;
}

OAuth2Config newOAuth2Client(const std::string& domain) {
  return OAuth2Config{ClientID(), "https://oauth." + domain + "/oauth2/auth",
                      "https://oauth." + domain + "/oauth2/token", Scopes()};
}

bool ValidDomain(const std::string& d) {
  if (d.empty() || d.size() > 255) return false;
  std::string host = d;
  size_t colon = d.rfind(':');
  if (!d.empty() && d[0] == '[') {  // [v6]:port
    size_t close = d.find(']');
    if (close == std::string::npos) return false;
    for (size_t i = 1; i < close; i++)
      if (!std::isxdigit(static_cast<unsigned char>(d[i])) && d[i] != ':' && d[i] != '.')
        return false;
    if (close + 1 == d.size()) return close > 1;
    if (d[close + 1] != ':') return false;
    colon = close + 1;
    host.clear();
  } else if (colon != std::string::npos) {
    host = d.substr(0, colon);
  }
  if (colon != std::string::npos) {
    std::string port = d.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return false;
  }
  if (d[0] == '[') return true;
  if (host.empty() || host.front() == '.' || host.front() == '-') return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

errx::Result<config::Token> upgradeToken(const TokenAnswer& answer) {
  const json& raw = answer.Raw;
  if (raw.is_object() && raw.contains("error") && raw["error"].is_string()) {
    std::string text = "Error sent by the server: " + raw["error"].get<std::string>();
    if (raw.contains("error_description") && raw["error_description"].is_string())
      text += ": " + raw["error_description"].get<std::string>();
    return errx::Error::New(text);
  }
  if (!raw.is_object() || !raw.contains("id_token") || !raw["id_token"].is_string())
    return NoIdToken();
  std::string idt = raw["id_token"].get<std::string>();

  // Claims are read without checking the signature: the token came straight
  // from the token endpoint over TLS.
  auto segs = encx::JWTSegments(idt);
  if (!segs) return errx::Error::New("Error parsing id token: " + segs.error().Text() + "\n");
  const auto& seg = *segs;
  auto header = encx::Base64URLDecode(seg[0]);
  if (!header) return errx::Error::New("Error parsing id token: illegal base64 data in header\n");
  auto hj = jsonx::Parse(*header);
  if (!hj || !hj->is_object()) return errx::Error::New("Error parsing id token: malformed header\n");
  auto payload = encx::Base64URLDecode(seg[1]);
  if (!payload) return errx::Error::New("Error parsing id token: illegal base64 data in claims\n");
  auto parsed = jsonx::Parse(*payload);
  if (!parsed) return errx::Error::New("Error parsing id token: malformed claims\n");
  const json& claims = *parsed;
  if (!claims.is_object())
    return errx::Error::New("Error unmarshal id token: claims are not a JSON object\n");

  config::Token t = answer.Token;
  t.Email = claims.contains("email") && claims["email"].is_string()
                ? claims["email"].get<std::string>()
                : "";
  std::string iss = claims.contains("iss") && claims["iss"].is_string()
                        ? claims["iss"].get<std::string>()
                        : "";
  auto host = UrlHost(iss);
  if (!host) return host.error();
  std::string domain = *host;
  if (domain.rfind("oauth.", 0) == 0) domain = domain.substr(6);
  t.Domain = domain;
  return t;
}

errx::Result<TokenAnswer> FetchToken(const contextx::Context& ctx, httpx::Client& http,
                                     const OAuth2Config& cfg,
                                     std::vector<std::pair<std::string, std::string>> form,
                                     syncx::Clock& clock) {
  httpx::StringBody body(httpx::EncodeQuery(std::move(form)));
  httpx::Request req;
  req.method = "POST";
  req.url = cfg.TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = &body;
  req.contentLength = body.Data().size();
  auto res = http.Do(ctx, req);
  if (!res) return errx::Error::Wrap(res.error(), "oauth2: cannot fetch token");
  auto& r = *res.value();
  long code = r.Status();
  if (code < 200 || code > 299) {
    std::string text = "oauth2: cannot fetch token: " + std::to_string(code);
    if (std::string reason = ReasonPhrase(code); !reason.empty()) text += " " + reason;
    // An error body is small; one that is slow or large is not waited for.
    r.LimitTime(httpx::kDrainTime);
    auto body = r.ReadAll(4096);
    r.Close();
    if (body) {
      auto j = jsonx::Parse(*body);
      if (j && j->is_object()) {
        auto e = j->find("error");
        if (e != j->end() && e->is_string() && StandardErrorCode(e->get<std::string>()))
          text += ": " + e->get<std::string>();
      }
    }
    return errx::Error::New(text);
  }
  auto text = r.ReadAll(kMaxTokenAnswer);
  r.Close();
  if (!text) return errx::Error::Wrap(text.error(), "oauth2: cannot fetch token");
  auto parsed = jsonx::Parse(*text);
  if (!parsed) return errx::Error::Wrap(parsed.error(), "oauth2: cannot parse json");
  if (!parsed->is_object())
    return errx::Error::New("oauth2: cannot parse json: the answer is not a JSON object");
  TokenAnswer a;
  a.Raw = std::move(*parsed);
  const json& j = a.Raw;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.Token.AccessToken = str("access_token");
  a.Token.TokenType = str("token_type");
  a.Token.RefreshToken = str("refresh_token");
  auto lifetime = Lifetime(j);
  if (!lifetime) return lifetime.error();
  if (*lifetime)
    a.Token.Expiry = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.WallNow() + **lifetime);
  if (a.Token.AccessToken.empty())
    return errx::Error::New("oauth2: server response missing access_token");
  return a;
}

// ---- sign-in ----

Authenticator::Authenticator() : Authenticator(Options{}) {}
Authenticator::Authenticator(Options o) : opts_(std::move(o)) {}

errx::Error Authenticator::Authenticate(const std::string& domain) {
  auto url = AuthorizationURL(domain);
  if (!url) return url.error();
  return opts_.browser ? opts_.browser(*url) : browser::Open(*url);
}

errx::Result<std::string> Authenticator::AuthorizationURL(const std::string& domain) {
  if (!ValidDomain(domain)) return errx::Error::New(kInvalidDomain);
  OAuth2Config cfg = newOAuth2Client(domain);
  auto http = opts_.http ? opts_.http : httpx::NewClient();
  {
    // The probe: an unknown domain fails here, before the browser opens.
    auto [ctx, cancel] =
        contextx::WithTimeout(contextx::Background(), std::chrono::seconds(30), ClockOf(opts_.clock));
    httpx::Request req;
    req.url = cfg.TokenURL;
    auto res = http->Do(ctx, req);
    if (!res) {
      cancel();
      return res.error();
    }
    long status = res.value()->Status();
    res.value()->Discard();
    cancel();
    if (status == 404) return errx::Error::New(kNotFound);
  }
  unsigned char raw[16];
  if (auto err = randx::Bytes(raw, sizeof raw)) return err;
  std::string state = encx::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), true);
  auto pkce = NewPKCE();
  if (!pkce) return pkce.error();
  {
    std::lock_guard<std::mutex> l(mu_);
    Expire();
    states_[state] = SignIn{domain, pkce->verifier, ClockOf(opts_.clock).Now()};
  }
  std::string scope;
  for (const auto& s : cfg.Scopes) scope += (scope.empty() ? "" : " ") + s;
  std::string url = cfg.AuthURL + "?" +
                    httpx::EncodeQuery({{"client_id", cfg.ClientID},
                                        {"code_challenge", pkce->challenge},
                                        {"code_challenge_method", "S256"},
                                        {"response_type", "code"},
                                        {"scope", scope},
                                        {"state", state}});
  return url;
}

errx::Result<config::Token> Authenticator::TokenFromCode(const contextx::Context& ctx,
                                                         const std::string& code,
                                                         const std::string& state) {
  SignIn pending;
  {
    std::lock_guard<std::mutex> l(mu_);
    Expire();
    auto it = states_.find(state);
    if (it == states_.end()) return errx::Error::New(kStateNotFound);
    pending = std::move(it->second);
    states_.erase(it);
  }
  const std::string& domain = pending.domain;
  OAuth2Config cfg = newOAuth2Client(domain);
  auto http = opts_.http ? opts_.http : httpx::NewClient();
  auto [xctx, cancel] = contextx::WithCancel(ctx);
  auto answer = FetchToken(xctx, *http, cfg,
                           {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"code_verifier", pending.verifier},
                            {"client_id", cfg.ClientID}},
                           ClockOf(opts_.clock));
  cancel();
  if (!answer) return answer.error();
  auto token = upgradeToken(*answer);
  if (!token) return token.error();
  // The account must belong to the domain the sign-in was started for.
  if (!EqualFold(token->Domain, domain)) return errx::Error::New(kIssuerMismatch);
  return token;
}

size_t Authenticator::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  Expire();
  return states_.size();
}

void Authenticator::Expire() const {
  auto now = ClockOf(opts_.clock).Now();
  std::erase_if(states_, [&](const auto& e) { return now - e.second.started >= kStateLifetime; });
}

std::string S256Challenge(std::string_view verifier) {
  auto digest = sysx::SHA256(verifier);
  return encx::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

errx::Result<PKCE> NewPKCE() {
  unsigned char raw[32];
  if (auto err = randx::Bytes(raw, sizeof raw)) return err;
  PKCE p;
  p.verifier = encx::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), false);
  p.challenge = S256Challenge(p.verifier);
  return p;
}

Authenticator& Default() {
  static Authenticator a;
  return a;
}

errx::Error Authenticate(const std::string& domain) { return Default().Authenticate(domain); }
errx::Result<std::string> AuthorizationURL(const std::string& domain) {
  return Default().AuthorizationURL(domain);
}

errx::Result<config::Token> TokenFromCode(const contextx::Context& ctx, const std::string& code,
                                          const std::string& state) {
  return Default().TokenFromCode(ctx, code, state);
}

// ---- tokens ----

errx::Result<config::Token> refreshToken(const contextx::Context& ctx, const config::Token& stored,
                                         const ProviderOptions& opts) {
  syncx::Clock& clock = ClockOf(opts.clock);
  if (!ValidDomain(stored.Domain)) return errx::Error::New(kInvalidDomain);
  OAuth2Config cfg = newOAuth2Client(stored.Domain);
  // Always asks the service: a refresh is wanted because the service refused
  // the access token, whatever its expiry says.
  auto [dctx, cancel] = contextx::WithTimeout(ctx, kRefreshTimeout, clock);
  std::shared_ptr<httpx::Client> client;
  if (opts.attemptClient) {
    client = opts.attemptClient();
  } else {
    httpx::Options o;
    o.keepAlive = false;
    o.maxConnsPerHost = 1;
    o.maxIdleConns = 0;
    o.maxIdleConnsPerHost = 0;
    client = httpx::NewClient(o);
  }
  auto fetched = FetchToken(dctx, *client, cfg,
                            {{"grant_type", "refresh_token"},
                             {"refresh_token", stored.RefreshToken},
                             {"client_id", cfg.ClientID}},
                            clock);
  cancel();
  client.reset();
  if (!fetched) return fetched.error();
  TokenAnswer& answer = fetched.value();
  if (answer.Token.RefreshToken.empty()) answer.Token.RefreshToken = stored.RefreshToken;
  auto token = upgradeToken(answer);
  if (!token) return token.error();
  if (!EqualFold(token->Domain, stored.Domain)) return errx::Error::New(kIssuerMismatch);
  return token;
}

bool NeedsSignIn(const errx::Error& err) {
  if (!err) return false;
  if (err.Is(NoIdToken())) return true;
  const std::string& t = err.Text();
  auto starts = [&](std::string_view p) { return t.rfind(p, 0) == 0; };
  // 400 and 401 are the token endpoint's refusals; a 5xx, a time-out or a
  // broken connection says nothing about the grant.
  return starts(kRefusedRefreshPrefix) || starts(kUnauthorizedRefreshPrefix) ||
         starts("oauth2: server response missing access_token") || starts("Error parsing id token") ||
         starts("Error unmarshal id token") || t == kIssuerMismatch;
}

namespace {

class tokenProvider : public TokenProvider {
 public:
  tokenProvider(std::shared_ptr<config::UsersDB> users, std::string sub, notify::QueuePtr notify,
                ProviderOptions opts)
      : users_(std::move(users)), sub_(std::move(sub)), notify_(std::move(notify)),
        opts_(std::move(opts)) {}

  errx::Result<config::Token> RequestAccessToken(const contextx::Context& ctx,
                                                 bool force) override {
    const uint64_t seen = refreshed_.load();
    // One refresh per account at a time; concurrent callers wait for it.
    std::lock_guard<std::mutex> l(lck_);
    auto user = users_->GetUser(sub_);
    if (!user) return user.error();
    if (!force) return user->Token;
    // Another caller refreshed while this one waited: its token is new.
    if (refreshed_.load() != seen) return user->Token;
    const config::Token& stored = user->Token;
    // The service already refused this refresh token: the account waits for
    // a new sign-in, which stores another one.
    if (refusal_ && refusedToken_ == stored.RefreshToken) {
      auto now = ClockOf(opts_.clock).Now();
      if (now - askedAt_ >= kSignInReminder) {
        askedAt_ = now;
        Ask(ctx, stored.Domain);
      }
      return refusal_;
    }
    auto fresh = refreshToken(ctx, stored, opts_);
    if (!fresh) {
      if (NeedsSignIn(fresh.error())) {
        refusal_ = fresh.error();
        refusedToken_ = stored.RefreshToken;
        askedAt_ = ClockOf(opts_.clock).Now();
        Ask(ctx, stored.Domain);
      }
      return fresh.error();
    }
    // The refreshed token must still name this account before it is stored.
    auto sub = config::SubjectFromJWT(fresh->AccessToken);
    if (!sub) return sub.error();
    if (*sub != sub_) return errx::Error::New("The refreshed token belongs to another account");
    auto saved = users_->SaveToken(*fresh);
    if (!saved) return saved.error();
    refusal_ = {};
    refusedToken_.clear();
    refreshed_++;
    return saved->Token;
  }

 private:
  void Ask(const contextx::Context& ctx, const std::string& domain) {
    if (notify_) notify_->Send(ctx, notify::Item{sub_, notify::PleaseReAuthenticate{domain}});
  }

  std::shared_ptr<config::UsersDB> users_;
  std::string sub_;
  notify::QueuePtr notify_;
  ProviderOptions opts_;
  std::mutex lck_;
  std::atomic<uint64_t> refreshed_{0};  // successful refreshes
  // The last refusal and the refresh token it was for; lck_ held.
  errx::Error refusal_;
  std::string refusedToken_;
  syncx::TimePoint askedAt_{};
};

}  // namespace

std::shared_ptr<TokenProvider> NewTokenProvider(std::shared_ptr<config::UsersDB> users,
                                                std::string sub, notify::QueuePtr notify,
                                                ProviderOptions opts) {
  return std::make_shared<tokenProvider>(std::move(users), std::move(sub), std::move(notify),
                                         std::move(opts));
}

}  // namespace auth

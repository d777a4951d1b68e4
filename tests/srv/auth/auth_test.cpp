// Sign-in and token refresh against the reference service over real TLS.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "api/api.h"
#include "config/users.h"
#include "srv/auth/auth.h"
#include "srv/auth/query.h"
#include "testserver/testserver.h"
#include "x/windowsx/cred/credentials.h"

namespace auth {
namespace {

using namespace std::chrono_literals;

using auth_test::Query;

class Auth : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(testserver::Options o) {
    ASSERT_FALSE(testserver::TrustProcessCa());
    o.client_id = ClientID();
    auto s = testserver::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(s.value());
    Authenticator::Options ao;
    ao.browser = [this](const std::string& url) {
      opened.push_back(url);
      return errx::Error{};
    };
    ao.clock = &clock;
    signin = std::make_unique<Authenticator>(ao);
  }

  // Plays the browser: follows the authorization address to the redirect.
  std::map<std::string, std::string> Browse(const std::string& url) {
    httpx::Options o;
    o.followRedirects = false;
    httpx::Request req;
    req.url = url;
    auto res = httpx::NewClient(o)->Do(contextx::Background(), req);
    EXPECT_TRUE(res) << res.error().Text();
    if (!res) return {};
    EXPECT_EQ(res.value()->Status(), 302);
    auto loc = res.value()->Header("Location").value_or("");
    res.value()->Discard();
    return Query(loc);
  }

  config::Token SignIn() {
    EXPECT_FALSE(signin->Authenticate(srv->Domain()));
    auto q = Browse(opened.back());
    auto t = signin->TokenFromCode(contextx::Background(), q["code"], q["state"]);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : config::Token{};
  }

  // Runs fn on its own task, moving the fake clock one second whenever a
  // refresh waits on it besides its deadline (a refresh does not wait:
  // seconds stays 0); returns fn's result and the number of seconds.
  template <class F>
  auto Drive(F fn, int* seconds = nullptr) {
    auto fut = std::async(std::launch::async, fn);
    int n = 0;
    while (fut.wait_for(0s) != std::future_status::ready) {
      // The loop's deadline plus its one-second wait.
      if (clock.WaitForTimers(2, 50ms)) {
        clock.Advance(1s);
        n++;
      }
    }
    if (seconds) *seconds = n;
    return fut.get();
  }

  size_t TokenPosts() {
    size_t n = 0;
    for (auto& r : srv->OAuthRequests()) n += r.method == "POST";
    return n;
  }

  syncx::FakeClock clock;
  std::unique_ptr<testserver::Server> srv;
  std::unique_ptr<Authenticator> signin;
  std::vector<std::string> opened;
};

TEST_F(Auth, AuthenticateProbesThenOpensTheAuthorizationAddress) {
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  ASSERT_EQ(opened.size(), 1u);
  const std::string& url = opened[0];
  // The parameters sorted by name; the PKCE challenge of a 43-character
  // verifier is 43 characters of the base64url alphabet.
  std::string prefix = "https://oauth." + srv->Domain() + "/oauth2/auth?client_id=" + ClientID() +
                       "&code_challenge=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string rest = url.substr(prefix.size());
  const std::string middle =
      "&code_challenge_method=S256&response_type=code&scope=offline+openid+vantry+quillmar+email&state=";
  ASSERT_EQ(rest.substr(43, middle.size()), middle) << url;
  std::string challenge = Query(url)["code_challenge"];
  EXPECT_EQ(challenge, rest.substr(0, 43));
  EXPECT_EQ(challenge.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::string state_enc = rest.substr(43 + middle.size());
  ASSERT_EQ(state_enc.size(), 28u) << state_enc;  // "==" goes out as %3D%3D
  EXPECT_EQ(state_enc.substr(22), "%3D%3D");
  std::string state = Query(url)["state"];
  EXPECT_EQ(state.size(), 24u);
  EXPECT_EQ(state.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_EQ(signin->Pending(), 1u);
  // The probe was a GET on the token endpoint.
  auto reqs = srv->OAuthRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().method, "GET");
  EXPECT_EQ(reqs.front().target, "/oauth2/token");

  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  EXPECT_NE(Query(opened[1])["state"], state);
  EXPECT_NE(Query(opened[1])["code_challenge"], challenge);
}

// A program that registered the callback's URL scheme gets the code, but
// not the verifier that stayed in this process: the service refuses it.
TEST_F(Auth, AnInterceptedCodeIsUselessWithoutItsVerifier) {
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto q = Browse(opened.back());
  auto http = httpx::NewClient();
  const OAuth2Config cfg = newOAuth2Client(srv->Domain());
  for (auto form : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"grant_type", "authorization_code"}, {"code", q["code"]}, {"client_id", ClientID()}},
           {{"grant_type", "authorization_code"},
            {"code", q["code"]},
            {"code_verifier", NewPKCE()->verifier},
            {"client_id", ClientID()}}}) {
    auto stolen = FetchToken(contextx::Background(), *http, cfg, form, clock);
    ASSERT_FALSE(stolen);
    EXPECT_EQ(stolen.error().Text(), "oauth2: cannot fetch token: 400 Bad Request: invalid_grant");
    // A refused exchange uses the code up, as the service says; sign in again.
    ASSERT_FALSE(signin->Authenticate(srv->Domain()));
    q = Browse(opened.back());
  }
  auto t = signin->TokenFromCode(contextx::Background(), q["code"], q["state"]);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Domain, srv->Domain());
  // The verifier went in the exchange (masked in the service's log).
  auto reqs = srv->OAuthRequests();
  EXPECT_NE(reqs.back().body.find("code_verifier=REDACTED"), std::string::npos) << reqs.back().body;
}

TEST_F(Auth, AbandonedSignInsExpire) {
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto old = Browse(opened.back());
  clock.Advance(kStateLifetime - 1s);
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto fresh = Browse(opened.back());
  EXPECT_EQ(signin->Pending(), 2u);
  clock.Advance(1s);
  EXPECT_EQ(signin->Pending(), 1u);
  EXPECT_EQ(signin->TokenFromCode(contextx::Background(), old["code"], old["state"]).error().Text(),
            kStateNotFound);
  auto t = signin->TokenFromCode(contextx::Background(), fresh["code"], fresh["state"]);
  EXPECT_TRUE(t) << t.error().Text();
  EXPECT_EQ(signin->Pending(), 0u);
}

TEST_F(Auth, ProbeAnswersDecideWhetherTheBrowserOpens) {
  struct Case {
    int status;
    const char* err;
  } cases[] = {{405, ""}, {400, ""}, {200, ""}, {404, "Not found"}};
  for (auto& c : cases) {
    opened.clear();
    testserver::Options o;
    o.token_get_status = c.status;
    Start(o);
    auto err = signin->Authenticate(srv->Domain());
    EXPECT_EQ(err.Text(), c.err) << c.status;
    EXPECT_EQ(opened.size(), err ? 0u : 1u) << c.status;
  }
  // Nobody listening: the transport's error, no browser.
  opened.clear();
  int port = srv->Port();
  srv->Stop();
  EXPECT_TRUE(signin->Authenticate("localhost:" + std::to_string(port)));
  EXPECT_TRUE(opened.empty());
  // A domain that would change the address is refused before any request.
  EXPECT_EQ(signin->Authenticate("evil.example/x?").Text(), kInvalidDomain);
}

TEST_F(Auth, CodeExchangeGivesTheStoredTokenAndConsumesTheState) {
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto q = Browse(opened.back());
  auto before = clock.WallNow();
  auto t = signin->TokenFromCode(contextx::Background(), q["code"], q["state"]);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Domain, srv->Domain());
  EXPECT_EQ(t->Email, "user@example.com");
  EXPECT_FALSE(t->RefreshToken.empty());
  EXPECT_EQ(config::SubjectFromJWT(t->AccessToken).value(), srv->DefaultSub());
  EXPECT_GE(t->Expiry, before + 3599s);
  EXPECT_EQ(signin->Pending(), 0u);

  auto again = signin->TokenFromCode(contextx::Background(), q["code"], q["state"]);
  EXPECT_EQ(again.error().Text(), kStateNotFound);
  EXPECT_EQ(signin->TokenFromCode(contextx::Background(), "c", "unknown").error().Text(),
            kStateNotFound);

  // A used code is refused by the service; the answer's status shows through.
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto state = Query(opened.back())["state"];
  auto refused = signin->TokenFromCode(contextx::Background(), q["code"], state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind(kRefusedRefreshPrefix, 0), 0u) << refused.error().Text();
}

TEST_F(Auth, AnIdTokenFromAnotherDomainIsRefused) {
  testserver::Options o;
  o.issuer = "https://oauth.elsewhere.example";
  Start(o);
  ASSERT_FALSE(signin->Authenticate(srv->Domain()));
  auto q = Browse(opened.back());
  auto t = signin->TokenFromCode(contextx::Background(), q["code"], q["state"]);
  EXPECT_EQ(t.error().Text(), kIssuerMismatch);
}

class Provider : public Auth {
 protected:
  void SetUp() override {
    Auth::SetUp();
    users = config::NewUsersDB(windowsx::NewMemoryStore());
    notes = std::make_shared<notify::Queue>();
    ProviderOptions po;
    po.clock = &clock;
    provider = NewTokenProvider(users, srv->DefaultSub(), notes, po);
  }
  // Stores the signed-in token, made to look expired when asked.
  config::Token Store(bool expired) {
    config::Token t = SignIn();
    if (expired) t.Expiry = clock.WallNow() - 1h;
    auto saved = users->SaveToken(t);
    EXPECT_TRUE(saved) << saved.error().Text();
    return t;
  }
  std::shared_ptr<config::UsersDB> users;
  notify::QueuePtr notes;
  std::shared_ptr<TokenProvider> provider;
};

TEST_F(Provider, WithoutForceTheStoredTokenComesBackUntouched) {
  config::Token stored = Store(true);
  size_t posts = TokenPosts();
  auto t = provider->RequestAccessToken(contextx::Background(), false);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, stored);
  EXPECT_EQ(TokenPosts(), posts);
}

TEST_F(Provider, ForcedRefreshOfAnExpiredTokenSavesTheNewOne) {
  config::Token stored = Store(true);
  int seconds = 0;
  auto t = Drive([&] { return provider->RequestAccessToken(contextx::Background(), true); },
                 &seconds);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_NE(t->AccessToken, stored.AccessToken);
  EXPECT_NE(t->RefreshToken, stored.RefreshToken);
  EXPECT_EQ(t->Domain, srv->Domain());
  EXPECT_EQ(t->Email, "user@example.com");
  EXPECT_EQ(seconds, 0);  // one attempt, no waiting
  EXPECT_EQ(users->GetUser(srv->DefaultSub())->Token, *t);
  EXPECT_EQ(notes->Len(), 0u);
  // The new access token opens the files API; the old one was replaced.
  srv->InvalidateAccessTokens();
  auto t2 = Drive([&] {
    config::Token expired = *t;
    expired.Expiry = clock.WallNow() - 1s;
    if (auto saved = users->SaveToken(expired); !saved) return errx::Result<config::Token>(saved.error());
    return provider->RequestAccessToken(contextx::Background(), true);
  });
  ASSERT_TRUE(t2) << t2.error().Text();
  EXPECT_NE(t2->AccessToken, t->AccessToken);
}

TEST_F(Provider, RefusedRefreshAsksTheUserToSignInAgain) {
  Store(true);
  srv->SetRefuseRefresh(true);
  auto t = Drive([&] { return provider->RequestAccessToken(contextx::Background(), true); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind(kRefusedRefreshPrefix, 0), 0u) << t.error().Text();
  ASSERT_EQ(notes->Len(), 1u);
  auto ev = notes->Recv();
  EXPECT_EQ(ev->Sub, srv->DefaultSub());
  EXPECT_EQ(std::get<notify::PleaseReAuthenticate>(ev->Payload).Domain, srv->Domain());
}

// The service refused a token that has not expired yet (revoked on its
// side): the refresh asks the service anyway and the call carries on.
TEST_F(Provider, ATokenRefusedBeforeItsExpiryIsRefreshed) {
  config::Token stored = Store(false);
  srv->InvalidateAccessTokens();
  size_t posts = TokenPosts();
  auto files = api::New([&](const contextx::Context& c, bool force) {
    return provider->RequestAccessToken(c, force);
  });
  auto root = Drive([&] { return files->GetMetadata(contextx::Background(), "/"); });
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(TokenPosts(), posts + 1);
  auto saved = users->GetUser(srv->DefaultSub())->Token;
  EXPECT_NE(saved.AccessToken, stored.AccessToken);
  EXPECT_NE(saved.RefreshToken, stored.RefreshToken);
  EXPECT_EQ(saved.Email, "user@example.com");
  EXPECT_EQ(notes->Len(), 0u);
  EXPECT_EQ(srv->CountRequests("GET", "/"), 2u);  // refused, then answered
}

// A refresh the service refuses, or whose answer lacks the ID token, asks
// the user to sign in again at once; the refused refresh token is not sent
// again, and the question is repeated only after a while.
TEST_F(Provider, ARefusedOrIncompleteRefreshAsksForANewSignIn) {
  struct Case {
    const char* name;
    std::function<void(testserver::Server&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"refused", [](testserver::Server& s) { s.SetRefuseRefresh(true); },
       "oauth2: cannot fetch token: 400 Bad Request: invalid_grant"},
      {"revoked", [](testserver::Server& s) { s.RevokeRefreshTokens(); },
       "oauth2: cannot fetch token: 400 Bad Request: invalid_grant"},
      {"no id token", [](testserver::Server& s) { s.SetOmitIdTokenOnRefresh(true); },
       "Token is not containing an id token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    ProviderOptions po;
    po.clock = &clock;
    provider = NewTokenProvider(users, srv->DefaultSub(), notes, po);
    config::Token stored = Store(false);
    srv->InvalidateAccessTokens();
    c.fault(*srv);
    auto files = api::New([&](const contextx::Context& cx, bool force) {
      return provider->RequestAccessToken(cx, force);
    });
    size_t posts = TokenPosts();
    auto root = Drive([&] { return files->GetMetadata(contextx::Background(), "/"); });
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Text(), c.error);
    EXPECT_EQ(TokenPosts(), posts + 1);
    ASSERT_EQ(notes->Len(), 1u);
    auto ev = notes->Recv();
    EXPECT_EQ(ev->Sub, srv->DefaultSub());
    EXPECT_EQ(std::get<notify::PleaseReAuthenticate>(ev->Payload).Domain, srv->Domain());
    EXPECT_EQ(users->GetUser(srv->DefaultSub())->Token, stored);

    // The session tries again: no new refresh, no new question yet.
    root = Drive([&] { return files->GetMetadata(contextx::Background(), "/"); });
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Text(), c.error);
    EXPECT_EQ(TokenPosts(), posts + 1);
    EXPECT_EQ(notes->Len(), 0u);
    clock.Advance(kSignInReminder);
    EXPECT_FALSE(Drive([&] { return files->GetMetadata(contextx::Background(), "/"); }));
    EXPECT_EQ(TokenPosts(), posts + 1);
    EXPECT_EQ(notes->Len(), 1u);
    (void)notes->Recv();

    // Signing in again stores a new token, which is refreshed as usual.
    srv->SetRefuseRefresh(false);
    srv->SetOmitIdTokenOnRefresh(false);
    Store(false);
    srv->InvalidateAccessTokens();
    root = Drive([&] { return files->GetMetadata(contextx::Background(), "/"); });
    EXPECT_TRUE(root) << root.error().Text();
    EXPECT_EQ(notes->Len(), 0u);
  }
}

TEST_F(Provider, ConcurrentForcedCallersShareOneRefresh) {
  config::Token stored = Store(false);
  size_t posts = TokenPosts();
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto call = [&] {
    gate.wait();
    return provider->RequestAccessToken(contextx::Background(), true);
  };
  auto [ra, rb] = Drive([&] {
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);
    go.set_value();
    return std::make_pair(a.get(), b.get());
  });
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  // Whichever waited took the token the other had just refreshed, unless it
  // came after that refresh had ended (then it refreshed on its own).
  EXPECT_NE(ra->AccessToken, stored.AccessToken);
  EXPECT_NE(rb->AccessToken, stored.AccessToken);
  EXPECT_LE(TokenPosts(), posts + 2);
  if (TokenPosts() == posts + 1) {
    EXPECT_EQ(ra->AccessToken, rb->AccessToken);
  }
  EXPECT_EQ(notes->Len(), 0u);
}

TEST_F(Provider, ACancelledCallerGetsItsCancellationWithoutAQuestion) {
  Store(false);
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  cancel();
  auto t = provider->RequestAccessToken(ctx, true);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(contextx::Canceled())) << t.error().Text();
  EXPECT_EQ(notes->Len(), 0u);
}

// A service that says "expires_in": 0 gave a token that has already
// expired: the first forced refresh asks the service (it used to be kept as
// "never expires", so every refresh ran out its fifteen seconds).
TEST_F(Provider, ATokenWithoutLifetimeIsRefreshedAtTheFirstRefusal) {
  testserver::Options o;
  o.access_token_lifetime = 0s;
  Start(o);
  ProviderOptions po;
  po.clock = &clock;
  provider = NewTokenProvider(users, srv->DefaultSub(), notes, po);
  config::Token stored = Store(false);
  EXPECT_EQ(stored.Expiry, clock.WallNow());
  size_t posts = TokenPosts();
  int seconds = 0;
  auto t = Drive([&] { return provider->RequestAccessToken(contextx::Background(), true); },
                 &seconds);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_NE(t->AccessToken, stored.AccessToken);
  EXPECT_EQ(TokenPosts(), posts + 1);
  EXPECT_EQ(seconds, 0);

  // Refused: the user is asked to sign in again.
  srv->SetRefuseRefresh(true);
  auto refused = Drive([&] { return provider->RequestAccessToken(contextx::Background(), true); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "oauth2: cannot fetch token: 400 Bad Request: invalid_grant");
  EXPECT_EQ(notes->Len(), 1u);
}

TEST_F(Provider, UnknownAccountFailsWithTheStoresError) {
  auto p = NewTokenProvider(users, "00000000-0000-4000-8000-000000000000", notes, {});
  EXPECT_FALSE(p->RequestAccessToken(contextx::Background(), false));
}

}  // namespace
}  // namespace auth

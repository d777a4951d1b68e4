// The HTTP layer's trust and request rules. The trusted roots are read once
// per process, so each environment runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "testserver/testserver.h"
#include "x/httpx/httpx.h"

namespace httpx {
namespace {

// Runs one GET against a fresh service and exits 0 when `expect` holds for
// the outcome (called inside a death-test child).
void GetAndExit(const char* bundleEnv, const std::function<bool(const errx::Error&, long)>& expect) {
  auto srv = testserver::Server::Start();
  if (!srv) std::exit(3);
  if (bundleEnv == nullptr)
    unsetenv("VANTRY_CA_BUNDLE");
  else if (std::string(bundleEnv) == "SERVER")
    setenv("VANTRY_CA_BUNDLE", (*srv)->CaCertPath().c_str(), 1);
  else
    setenv("VANTRY_CA_BUNDLE", bundleEnv, 1);
  auto client = NewClient();
  Request req;
  req.url = "https://api." + (*srv)->Domain() + "/vantry/v1/files/";
  auto r = client->Do(contextx::Background(), req);
  long status = r.ok() ? (*r)->Status() : 0;
  if (r.ok()) (*r)->Discard();
  std::fprintf(stderr, "outcome: %s status %ld\n", r.ok() ? "ok" : r.error().Text().c_str(), status);
  std::exit(expect(r.error(), status) ? 0 : 1);
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Trust, ExtraBundleIsTrusted) {
  EXPECT_EXIT(GetAndExit("SERVER", [](const errx::Error& e, long st) { return !e && st == 401; }),
              ::testing::ExitedWithCode(0), "outcome");
}

TEST_F(Trust, UnknownCaIsRefused) {
  EXPECT_EXIT(GetAndExit(nullptr,
                         [](const errx::Error& e, long) {
                           return e && e.Text().find("certificate") != std::string::npos;
                         }),
              ::testing::ExitedWithCode(0), "outcome");
}

TEST_F(Trust, UnreadableBundleFailsEveryRequest) {
  EXPECT_EXIT(GetAndExit("/nonexistent/ca.pem",
                         [](const errx::Error& e, long) {
                           return e && e.Text().find("VANTRY_CA_BUNDLE") != std::string::npos &&
                                  !CaBundle().err.Ok();
                         }),
              ::testing::ExitedWithCode(0), "outcome");
}

TEST_F(Trust, BundleWithoutCertificatesFailsEveryRequest) {
  char path[] = "/tmp/httpx_empty_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not a certificate\n", 18), 18);
  close(fd);
  EXPECT_EXIT(GetAndExit(path, [](const errx::Error& e, long) { return e && !CaBundle().err.Ok(); }),
              ::testing::ExitedWithCode(0), "outcome");
  unlink(path);
}

TEST(Requests, OnlyHttps) {
  auto client = NewClient();
  Request req;
  req.url = "http://api.localhost:1/x";
  auto r = client->Do(contextx::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("unsupported protocol scheme \"http\""), std::string::npos) << r.error().Text();
  req.url = "not a url";
  EXPECT_FALSE(client->Do(contextx::Background(), req).ok());
}

TEST(Requests, CancelledBeforeStart) {
  auto client = NewClient();
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  cancel();
  Request req;
  req.url = "https://api.localhost:1/x";
  auto r = client->Do(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(contextx::Canceled()));
}

TEST(Escaping, PathAndQuery) {
  EXPECT_EQ(EscapePathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  EXPECT_EQ(EscapeQuery("a b+c=d&e"), "a+b%2Bc%3Dd%26e");
  // Bytes of UTF-8 names are escaped whatever the process locale says.
  EXPECT_EQ(EscapePathSegment("caf\xc3\xa9 \xff"), "caf%C3%A9%20%FF");
  EXPECT_EQ(EncodeQuery({{"scope", "offline openid"}, {"client_id", "x"}, {"state", "ab=="}}),
            "client_id=x&scope=offline+openid&state=ab%3D%3D");
}

}  // namespace
}  // namespace httpx

// Runs against a real Secret Service. secret_service_session.sh starts a
// private session bus with an unlocked gnome-keyring and sets
// VANTRY_SECRET_SERVICE=1; without it the test skips.
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/users.h"
#include "x/logx/logx.h"
#include "x/randx/randx.h"
#include "x/windowsx/cred/credentials.h"
#include "x/windowsx/sys/sys.h"

namespace {

TEST(SecretService, CredentialsRoundTrip) {
  const char* expected = std::getenv("VANTRY_SECRET_SERVICE");
  if (!expected || std::string(expected) != "1") {
    GTEST_SKIP() << "no session bus could be started (dbus-run-session or gnome-keyring-daemon missing)";
  }
  auto store = windowsx::NewSecretServiceStore();
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto& v = *store;
  EXPECT_EQ(v->Kind(), "secret-service");

  std::string a = "test:" + randx::NewUUID().value();
  std::string b = "test:" + randx::NewUUID().value();
  EXPECT_TRUE(v->Read(a).error().Is(windowsx::ErrCredentialNotFound()));
  ASSERT_FALSE(v->Write(a, R"({"x":1})"));
  ASSERT_FALSE(v->Write(b, "second"));
  ASSERT_FALSE(v->Write(a, R"({"x":2})")) << "writing again replaces";
  EXPECT_EQ(v->Read(a).value(), R"({"x":2})");

  auto all = v->Enumerate();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  int seenA = 0;
  for (auto& c : *all) {
    if (c.TargetName == a) {
      ++seenA;
      EXPECT_EQ(c.Blob, R"({"x":2})");
    }
  }
  EXPECT_EQ(seenA, 1);

  // The Credential Manager's limit holds here too.
  std::string tooLong(windowsx::kMaxCredentialBlobSize + 1, 'x');
  EXPECT_TRUE(v->Write(a, tooLong).Is(windowsx::ErrInvalidParameter()));
  EXPECT_EQ(v->Read(a).value(), R"({"x":2})");

  EXPECT_FALSE(v->Delete(a));
  EXPECT_TRUE(v->Delete(a).Is(windowsx::ErrCredentialNotFound()));
  EXPECT_TRUE(v->Read(a).error().Is(windowsx::ErrCredentialNotFound()));
  EXPECT_FALSE(v->Delete(b));
}

TEST(SecretService, AccountsThroughTheDefaultVault) {
  const char* expected = std::getenv("VANTRY_SECRET_SERVICE");
  if (!expected || std::string(expected) != "1") {
    GTEST_SKIP() << "no session bus could be started";
  }
  logx::Logger quiet;
  auto vault = windowsx::OpenCredentialStore("/nonexistent", quiet);
  ASSERT_EQ(vault->Kind(), "secret-service");
  auto db = config::NewUsersDB(vault);
  config::Token t;
  // {"sub":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"}
  t.AccessToken = "e30.eyJzdWIiOiIxYjRlMjhiYS0yZmExLTExZDItODgzZi0wMDE2ZDNjY2E0MjcifQ.x";
  t.Email = "ann@example.com";
  auto u = db->SaveToken(t);
  ASSERT_TRUE(u.ok()) << u.error().Text();
  auto users = db->GetUsers();
  ASSERT_TRUE(users.ok()) << users.error().Text();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Sub, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ((*users)[0].Token, t);
  EXPECT_FALSE(db->DeleteUser(u->Sub));
}

}  // namespace

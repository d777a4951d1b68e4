/*
 * Tests the account store. It covers the exact JSON text of a Token and its round trip, the token
 * queries, reading the subject claim out of a JWT, the GUID check, UsersDB over an in-memory
 * credential vault, and the file-backed vault. MakeToken builds its access token from JWT and
 * B64URL so that the store can find a subject, and UsersDB keeps each account under the target
 * "vantry-desktop:" followed by that subject. Several tests go past UsersDB to the vault to plant
 * foreign, malformed or undecodable entries, then check how listing treats them. The file-vault
 * tests run inside a TempHome, so the real home folder is never touched.
 */
#include "config/users.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/testhome.h"
#include "x/logx/logx.h"
#include "x/windowsx/cred/credentials.h"

namespace {

using config::Token;

// Encodes with the URL-safe base64 alphabet and no '=' padding. acc holds the bits not yet
// emitted: each byte adds 8, and every full 6 emits one character. Example: "M" (0x4D, 01001101)
// emits 010011 ('T') and keeps 01, which is padded to 010000 ('Q'), giving "TQ".
std::string B64URL(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Older bits shift out of the top and wrap away. Only the lowest 14 bits are ever read, so the
    // input length does not matter.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  // Only 2 or 4 bits can be left over; they are shifted up so that zeros fill the rest of the
  // final character.
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

// Wraps the encoded claims between a fixed header and a fixed last segment; only the middle part
// varies between tests.
std::string JWT(const std::string& claims) {
  return B64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + B64URL(claims) + ".c2lnbmF0dXJl";
}

const std::string kSub = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Sets every field, so round trips cover them all. The nanosecond digits in the expiry let the
// equality checks catch any lost precision.
Token MakeToken(const std::string& sub, const std::string& refresh = "r1") {
  Token t;
  t.AccessToken = JWT(R"({"sub":")" + sub + R"(","exp":4102444800})");
  t.TokenType = "Bearer";
  t.RefreshToken = refresh;
  t.Expiry = dbtools::ParseRFC3339("2026-12-16T10:20:30.123456789Z").value();
  t.Email = "ann@example.com";
  t.Domain = "example.com";
  return t;
}

// Each case checks that three paths agree: the text writer, the nlohmann conversion, and reading
// the text back into an equal Token. The bare case shows that token_type and refresh_token are
// dropped when empty, while email and domain are kept empty and a default expiry is written as
// year 1.
TEST(TokenJSON, ExactText) {
  struct Case {
    const char* name;
    Token tok;
    std::string want;
  };
  Token full;
  full.AccessToken = "a";
  full.TokenType = "Bearer";
  full.RefreshToken = "r";
  full.Expiry = dbtools::ParseRFC3339("2026-01-02T03:04:05.5Z").value();
  full.Email = "e@x";
  full.Domain = "d.example";
  Token bare;
  bare.AccessToken = "a";
  Case cases[] = {
      {"all fields", full,
       R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2026-01-02T03:04:05.5Z","email":"e@x","domain":"d.example"})"},
      {"empty optional fields left out, zero expiry written", bare,
       R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z","email":"","domain":""})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::TokenToJSON(c.tok), c.want);
    nlohmann::json j = c.tok;
    EXPECT_EQ(j, nlohmann::json::parse(c.want));
    auto back = config::TokenFromJSON(c.want);
    // The ASSERT stops this case so that *back is never read from a failed result.
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.tok);
  }
}

// An offset time comes back as the same instant in UTC: 04:04:05.25+01:00 is 03:04:05.25Z. The bad
// inputs are text that is not JSON, a non-object, a field of the wrong type and an unparseable
// time.
TEST(TokenJSON, ReadsOffsetsAndRejectsBadValues) {
  auto t = config::TokenFromJSON(R"({"access_token":"a","expiry":"2026-01-02T04:04:05.25+01:00"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(dbtools::FormatRFC3339(t->Expiry), "2026-01-02T03:04:05.25Z");
  for (const char* bad : {"not json", "[1]", R"({"access_token":5})", R"({"expiry":"yesterday"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(config::TokenFromJSON(bad).ok());
  }
}

// An empty type still yields a "Bearer" header, and "bearer" reads back capitalised. Valid needs a
// non-empty access token and, once an expiry is set, enough time left: 5 seconds is too little, 5
// minutes is enough.
TEST(TokenQueries, TypeValidHeader) {
  Token t;
  EXPECT_FALSE(t.Valid());
  t.AccessToken = "abc";
  EXPECT_TRUE(t.Valid()) << "a zero expiry never expires";
  EXPECT_EQ(t.AuthorizationHeader(), "Bearer abc");
  t.TokenType = "bearer";
  EXPECT_EQ(t.Type(), "Bearer");
  auto now = std::chrono::system_clock::now();
  t.Expiry = now + std::chrono::seconds(5);
  EXPECT_FALSE(t.Valid(now)) << "expiring within the safety margin";
  t.Expiry = now + std::chrono::minutes(5);
  EXPECT_TRUE(t.Valid(now));
}

// The cases are: a subject found; a payload without sub, which still succeeds with an empty
// subject; too few or too many segments; a payload with characters outside base64url; a payload
// that is not an object; and a sub that is not a string.
TEST(SubjectFromJWT, Cases) {
  struct Case {
    std::string jwt;
    bool ok;
    std::string sub;
  };
  Case cases[] = {
      {JWT(R"({"sub":"x-1"})"), true, "x-1"},
      {JWT(R"({"iss":"me"})"), true, ""},
      {"onlyone", false, ""},
      {"a.b.c.d", false, ""},
      {"e30.!!!.x", false, ""},
      {"e30." + B64URL("[1,2]") + ".x", false, ""},
      {JWT(R"({"sub":42})"), false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.jwt);
    auto r = config::SubjectFromJWT(c.jwt);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(*r, c.sub);
    }
  }
}

// Upper- and lower-case hex both pass. The rejects include path-like strings, a value one digit
// short, a wrong separator and a non-hex digit, which lets the store turn away subjects shaped
// like paths.
TEST(IsGUID, Forms) {
  EXPECT_TRUE(config::IsGUID(kSub));
  EXPECT_TRUE(config::IsGUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (const char* bad : {"", "..", "../../etc", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b/d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(config::IsGUID(bad)) << bad;
  }
}

// Each test gets a fresh in-memory vault and a UsersDB over it, so tests can inspect the raw vault
// entries or plant their own.
class UsersDBTest : public ::testing::Test {
 protected:
  std::shared_ptr<windowsx::CredentialStore> vault = windowsx::NewMemoryStore();
  std::shared_ptr<config::UsersDB> db = config::NewUsersDB(vault);
};

TEST_F(UsersDBTest, SaveGetListDelete) {
  auto u = db->SaveToken(MakeToken(kSub));
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->Sub, kSub);
  // The stored blob is the token's exact JSON, under "vantry-desktop:" plus the subject.
  auto blob = vault->Read("vantry-desktop:" + kSub);
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, config::TokenToJSON(MakeToken(kSub)));

  auto got = db->GetUser(kSub);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *u);

  // Another program's credential is never an account.
  ASSERT_FALSE(vault->Write("other-app:" + kSub, "{}"));
  auto all = db->GetUsers();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], *u);

  // Write and Delete return an error value that is empty on success, hence the EXPECT_FALSE. A
  // second delete then reports not found.
  EXPECT_FALSE(db->DeleteUser(kSub));
  EXPECT_TRUE(db->GetUser(kSub).error().Is(windowsx::ErrCredentialNotFound()));
  EXPECT_TRUE(db->DeleteUser(kSub).Is(windowsx::ErrCredentialNotFound()));
  EXPECT_TRUE(db->GetUsers()->empty());
}

// Saving the same subject twice leaves one account, holding the later token.
TEST_F(UsersDBTest, SigningInAgainReplacesTheCredential) {
  ASSERT_TRUE(db->SaveToken(MakeToken(kSub, "first")).ok());
  ASSERT_TRUE(db->SaveToken(MakeToken(kSub, "second")).ok());
  auto all = db->GetUsers();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Sub, kSub);
  EXPECT_EQ((*all)[0].Token.RefreshToken, "second");
}

// A non-JWT access token, a path-shaped subject and an empty subject are each refused before
// anything reaches the vault.
TEST_F(UsersDBTest, RefusesTokensThatCannotNameAnAccount) {
  Token notJWT = MakeToken(kSub);
  notJWT.AccessToken = "opaque";
  for (const Token& t : {notJWT, MakeToken("../../etc"), MakeToken("")}) {
    EXPECT_FALSE(db->SaveToken(t).ok());
  }
  EXPECT_TRUE(vault->Enumerate()->empty()) << "nothing may be stored";
}

// An entry under the account prefix whose subject is not a GUID is skipped with a log line instead
// of failing the whole list, and GetUser refuses that subject.
TEST_F(UsersDBTest, StoredSubjectsThatAreNotGUIDsAreIgnored) {
  auto sink = std::make_shared<logx::MemorySink>();
  // A second UsersDB over the same vault, logging into a memory sink so that the warning can be
  // checked.
  auto logged = config::NewUsersDB(vault, logx::Logger(logx::Config{logx::Level::Info, false, {sink}}));
  ASSERT_TRUE(logged->SaveToken(MakeToken(kSub)).ok());
  ASSERT_FALSE(vault->Write("vantry-desktop:../../escape", config::TokenToJSON(MakeToken(kSub))));
  auto all = logged->GetUsers();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Sub, kSub);
  EXPECT_TRUE(sink->HasMessage("Ignoring a stored account whose subject is not a GUID"));
  EXPECT_FALSE(logged->GetUser("../../escape").ok());
  EXPECT_FALSE(logged->DeleteUser("../../escape")) << "a bad entry can still be removed";
}

// By contrast, an entry with a valid GUID but a blob that is not JSON fails the whole list, while
// other accounts can still be read one at a time.
TEST_F(UsersDBTest, UndecodableBlobFailsTheWholeList) {
  ASSERT_TRUE(db->SaveToken(MakeToken(kSub)).ok());
  ASSERT_FALSE(vault->Write("vantry-desktop:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "not json"));
  EXPECT_FALSE(db->GetUsers().ok());
  EXPECT_TRUE(db->GetUser(kSub).ok());
}

// Writes three times, one of them an overwrite, and reopens the store. The file must have mode
// 0600, its folder must be closed to group and others, and the overwrite must keep only the last
// value.
TEST(FileVault, PrivateFileThatSurvivesReopening) {
  TempHome home;
  std::string path = home.data() + "/credentials.json";
  {
    // This store is destroyed at the end of the inner scope, before the file is stat'ed and
    // reopened.
    auto v = windowsx::NewFileStore(path);
    EXPECT_TRUE(v->Enumerate()->empty()) << "a missing file is an empty vault";
    EXPECT_TRUE(v->Read("a").error().Is(windowsx::ErrCredentialNotFound()));
    ASSERT_FALSE(v->Write("a", "1"));
    ASSERT_FALSE(v->Write("b", "2"));
    ASSERT_FALSE(v->Write("a", "3"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto v = windowsx::NewFileStore(path);
  auto all = v->Enumerate();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // "a" stays first even though it was rewritten after "b".
  EXPECT_EQ((*all)[0].TargetName, "a");
  EXPECT_EQ((*all)[0].Blob, "3");
  EXPECT_EQ((*all)[1].TargetName, "b");
  EXPECT_FALSE(v->Delete("a"));
  EXPECT_TRUE(v->Delete("a").Is(windowsx::ErrCredentialNotFound()));
  EXPECT_EQ(v->Enumerate()->size(), 1u);
}

// With neither a session bus address nor a runtime dir, OpenCredentialStore falls back to the file
// store. Two opens sharing one logger must produce a single log line in total, even at Debug
// level.
TEST(FileVault, FallbackWarnsOnce) {
  TempHome home;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The values are copied because the pointers getenv returns may not survive unsetenv.
  std::string saved = bus ? bus : "";
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string savedRt = rt ? rt : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto sink = std::make_shared<logx::MemorySink>();
  logx::Logger log(logx::Config{logx::Level::Debug, false, {sink}});
  auto a = windowsx::OpenCredentialStore(home.data(), log);
  auto b = windowsx::OpenCredentialStore(home.data(), log);
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  if (rt) ::setenv("XDG_RUNTIME_DIR", savedRt.c_str(), 1);
  EXPECT_EQ(a->Kind(), "file");
  EXPECT_EQ(b->Kind(), "file");
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(sink->HasMessage("Secret Service unavailable, keeping credentials in a private file"));
}

}  // namespace

// The remote tree cache against the reference service over real TLS, with
// the ticker driven by a fake clock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/users.h"
#include "remotefs/cache_fixture.h"
#include "remotefs/remotefs.h"
#include "srv/auth/auth.h"
#include "testserver/testserver.h"
#include "tools/testserver/shared.h"
#include "x/windowsx/cred/credentials.h"

namespace remotefs {
namespace {

testserver::Server* Srv() { return testserver::Shared(); }

class ServiceCache : public testing::CacheFixture {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    dir = ::testing::TempDir() + "remotefs_svc_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    userPath = dir + "/" + Srv()->DefaultSub();
    std::filesystem::remove(userPath + "-cache.json");
    client = api::New([](const contextx::Context&, bool) -> errx::Result<config::Token> {
      config::Token t;
      t.AccessToken = Srv()->IssueTokens("").access_token;
      t.Domain = Srv()->Domain();
      return t;
    });
    MakeLog();
  }
  void TearDown() override {
    Stop();
    Srv()->SetFaults({});
  }

  void Start() { StartCache(client, nullptr, Srv()->DefaultSub()); }

  size_t Fetches() {
    size_t n = 0;
    for (auto& r : Srv()->Requests()) n += r.method == "GET";
    return n;
  }

  std::shared_ptr<api::Handle> client;
};

TEST_F(ServiceCache, FollowsTheServiceTree) {
  ASSERT_TRUE(Srv()->MakeFolder("/home/p/q/r").Ok());
  ASSERT_TRUE(Srv()->MakeFolder("/home/pq").Ok());
  ASSERT_TRUE(Srv()->PutFile("/home/p/q/r/deep.txt", "deep").Ok());
  std::string share = Srv()->AddShare("Team.docs", true);
  ASSERT_TRUE(Srv()->PutFile("/shares/" + share + "/s.txt", "s").Ok());
  ASSERT_TRUE(Srv()->MakeFolder("/home/gone/inner").Ok());
  ASSERT_TRUE(Srv()->Move("/home/gone", "/trash", "").Ok());

  Srv()->ClearRequests();
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Drain(), std::vector<std::string>{"/"});
  auto kids = fs->GetChildren("/home/p/q/r");
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].RelativePath, "/home/p/q/r/deep.txt");
  EXPECT_FALSE((*kids)[0].Dir);
  EXPECT_EQ((*kids)[0].Etag, Srv()->Stat("/home/p/q/r/deep.txt")->etag);
  // Share entries by local name; nothing below the first level of the trash.
  auto shared = fs->GetChildren("/shares/" + share + ".docs");
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].RelativePath, "/shares/" + share + ".docs/s.txt");
  EXPECT_EQ(Srv()->CountRequests("GET", "/trash/gone/inner"), 0u);
  EXPECT_TRUE(fs->GetChildren("/trash/gone")->empty());

  // A change deep down: only the way down is listed again, and siblings
  // sharing a name prefix are not confused with it.
  Srv()->ClearRequests();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Fetches(), 1u) << "an unchanged tree costs one request";
  ASSERT_TRUE(Srv()->PutFile("/home/p/q/r/deep.txt", "changed").Ok());
  ASSERT_TRUE(Srv()->PutFile("/home/pq/x.txt", "x").Ok());
  Srv()->ClearRequests();
  ASSERT_TRUE(Tick());
  auto q = Drain();
  EXPECT_EQ(std::set<std::string>(q.begin(), q.end()), (std::set<std::string>{"/home/p/q/r", "/home/pq"}));
  EXPECT_EQ(Srv()->CountRequests("GET", "/home/p/q/r"), 1u);
  EXPECT_EQ(Srv()->CountRequests("GET", "/shares/" + share), 0u) << "siblings are asked, not descended";
  EXPECT_EQ(fs->GetChild("/home/p/q/r/deep.txt")->Etag, Srv()->Stat("/home/p/q/r/deep.txt")->etag);
}

TEST_F(ServiceCache, OfflineAndBackAndRestart) {
  ASSERT_TRUE(Srv()->MakeFolder("/home/o1/o2").Ok());
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(fs->IsOnline());
  Drain();

  Srv()->SetFaults({.drop_rate = 1.0});
  EXPECT_FALSE(Tick());
  EXPECT_FALSE(fs->IsOnline());
  Srv()->SetFaults({.error_next = 1});
  EXPECT_FALSE(Tick());
  Srv()->SetFaults({});
  ASSERT_TRUE(Srv()->PutFile("/home/o1/o2/new.txt", "n").Ok());
  ASSERT_TRUE(Tick());
  EXPECT_TRUE(fs->IsOnline());
  EXPECT_EQ(Drain(), std::vector<std::string>{"/home/o1/o2"});

  // Restart: the saved tree means one request and nothing queued.
  Stop();
  ASSERT_TRUE(std::filesystem::exists(userPath + "-cache.json"));
  Srv()->ClearRequests();
  Start();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(fs->GetChildren("/home/o1/o2")->size(), 1u);
}

TEST_F(ServiceCache, FaultsNeverBreakTheTree) {
  ASSERT_TRUE(Srv()->Generate(200, 40, 1, "/home/gen", 7).Ok());
  // Random 500s, drops and cut answers: checks fail, the tree is never half-updated.
  Srv()->SetFaults({.error_rate = 0.05, .drop_rate = 0.05, .truncate_rate = 0.05, .seed = 11});
  Start();
  int ok = 0;
  for (int i = 0; i < 8; ++i) ok += Tick();
  Srv()->SetFaults({});
  while (!Tick()) {
  }
  size_t folders = 0, files = 0;
  std::vector<std::string> todo{"/home/gen"};
  while (!todo.empty()) {
    auto p = todo.back();
    todo.pop_back();
    auto kids = fs->GetChildren(p);
    ASSERT_TRUE(kids.ok());
    for (auto& k : *kids) {
      if (k.Dir) {
        ++folders;
        todo.push_back(k.RelativePath);
      } else {
        ++files;
      }
    }
  }
  EXPECT_EQ(files, 200u);
  EXPECT_GE(folders, 39u);
}

// A run of the cache with a damaged stored token: the error reaches the log,
// none of the token's secrets do, whatever the damage (the JSON parser's own
// message quotes the bytes it read last).
TEST_F(ServiceCache, ADamagedStoredTokenKeepsItsSecretsOutOfTheLog) {
  auto vault = windowsx::NewMemoryStore();
  auto users = config::NewUsersDB(vault, log);
  auth::ProviderOptions po;
  po.clock = &clock;
  auto provider = auth::NewTokenProvider(users, Srv()->DefaultSub(), nullptr, po);
  client = api::New([provider](const contextx::Context& ctx, bool force) {
    return provider->RequestAccessToken(ctx, force);
  });
  auto issued = Srv()->IssueTokens("");
  config::Token token;
  token.AccessToken = issued.access_token;
  token.RefreshToken = issued.refresh_token;
  token.Domain = Srv()->Domain();
  const std::string blob = config::TokenToJSON(token);
  const std::string& refresh = issued.refresh_token;
  const size_t at = blob.find(refresh);
  ASSERT_NE(at, std::string::npos);
  const std::string damaged[] = {
      blob.substr(0, at + refresh.size() / 2),                                   // cut short
      blob.substr(0, at + 10) + '\x01' + blob.substr(at + 11),                    // a control byte
      blob.substr(0, at + 10) + '\xff' + blob.substr(at + 11),                    // not UTF-8
      blob.substr(0, at + 10) + "\\q" + blob.substr(at + 10),                   // a bad escape
      blob.substr(0, at + refresh.size()) + blob.substr(at + refresh.size() + 1),  // a lost quote
  };
  for (const auto& d : damaged) {
    ASSERT_FALSE(vault->Write(std::string(config::kCredentialPrefix) + Srv()->DefaultSub(), d));
    Start();
    EXPECT_FALSE(Tick());
    Stop();
  }
  // What must not show: the whole secrets, and any eight characters in a
  // row of the refresh token or of the access token's signature.
  std::vector<std::string> pieces = {refresh, issued.access_token};
  const std::string signature = issued.access_token.substr(issued.access_token.rfind('.') + 1);
  for (const std::string* s : {&refresh, &signature})
    for (size_t i = 0; i + 8 <= s->size(); ++i) pieces.push_back(s->substr(i, 8));
  size_t reported = 0;
  for (const auto& line : sink->Lines()) {
    reported += line.find("Error fetching item") != std::string::npos &&
                line.find("decoding token") != std::string::npos;
    for (const auto& p : pieces) ASSERT_EQ(line.find(p), std::string::npos) << p << " in: " << line;
  }
  EXPECT_EQ(reported, std::size(damaged));
}

}  // namespace
}  // namespace remotefs

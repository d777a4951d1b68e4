// The files API client against the reference service over real TLS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "api/api.h"
#include "testserver/jwt.h"
#include "testserver/testserver.h"
#include "tools/testserver/shared.h"

namespace api {
namespace {

std::string MD5Hex(const std::string& s) { return testserver::HexMd5(s); }

// One service for the whole binary: the client reads the extra CA bundle
// once per process.
testserver::Server* Srv() { return testserver::Shared(); }

struct Tokens {
  std::atomic<int> calls{0}, forced{0};
  errx::Error fail;
  std::string domain = Srv()->Domain();
  TokenSource Source() {
    return [this](const contextx::Context&, bool force) -> errx::Result<config::Token> {
      ++calls;
      if (force) ++forced;
      if (fail) return fail;
      config::Token t;
      t.AccessToken = Srv()->IssueTokens("").access_token;
      t.Domain = domain;
      return t;
    };
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    Srv()->ClearRequests();
    client = New(tokens.Source());
  }
  void TearDown() override { Srv()->SetFaults({}); }

  std::vector<testserver::RequestRecord> Recs() { return Srv()->Requests(); }

  std::string TempFile(const std::string& name, const std::string& content) {
    std::string dir = ::testing::TempDir() + "api_service_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static std::string ReadBody(ReadCloser& r, size_t chunk = 1000) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok()) << n.error().Text();
      if (!n || *n == 0) break;
      out.append(buf.data(), *n);
    }
    r.Close();
    return out;
  }

  Tokens tokens;
  std::shared_ptr<Handle> client;
  contextx::Context ctx;
};

TEST_F(Service, RootAndEncodedNames) {
  ASSERT_TRUE(Srv()->PutFile("/home/a b#?.txt", "x").Ok());
  auto root = client->GetMetadata(ctx, "/");
  ASSERT_TRUE(root.ok()) << root.error().Text();
  auto* f = dynamic_cast<Folder*>(root->get());
  ASSERT_NE(f, nullptr);
  std::set<std::string> names;
  for (auto& c : f->Children) names.insert(c.Name);
  EXPECT_TRUE(names.count("home") && names.count("shares") && names.count("trash"));

  auto file = client->GetMetadata(ctx, "/home/a b#?.txt");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ((*file)->GetType(), "file");
  EXPECT_EQ(dynamic_cast<Folder*>(file->get()), nullptr);

  auto recs = Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "/vantry/v1/files/");
  EXPECT_EQ(recs[1].target, "/vantry/v1/files/home/a%20b%23%3F.txt");
  EXPECT_EQ(recs[1].path, "/home/a b#?.txt");
  EXPECT_EQ(recs[0].authorization_scheme, "Bearer");
  EXPECT_EQ(recs[0].user_agent, UserAgent());
  EXPECT_EQ(UserAgent().rfind("Vantry-Desktop/v", 0), 0u);

  auto missing = client->GetMetadata(ctx, "/home/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "File not found");
}

TEST_F(Service, ShareEntriesByIdentifier) {
  std::string id = Srv()->AddShare("Plan.v2.pdf", false, false, "pdf!");
  std::string dir = Srv()->AddShare("Photos", true);
  ASSERT_TRUE(Srv()->PutFile("/shares/" + dir + "/a.txt", "a").Ok());
  auto shares = client->GetMetadata(ctx, "/shares");
  ASSERT_TRUE(shares.ok()) << shares.error().Text();
  std::set<std::string> local;
  for (auto& c : dynamic_cast<Folder&>(**shares).Children) local.insert(c.GetLocalName());
  EXPECT_TRUE(local.count(id + ".pdf"));
  EXPECT_TRUE(local.count(dir));

  ASSERT_TRUE(client->GetMetadata(ctx, "/shares/" + id + ".pdf").ok());
  ASSERT_TRUE(client->GetMetadata(ctx, "/shares/" + dir + "/a.txt").ok());
  auto recs = Recs();
  EXPECT_EQ(recs[1].path, "/shares/" + id);
  EXPECT_EQ(recs[2].path, "/shares/" + dir + "/a.txt");
}

TEST_F(Service, DownloadRangeIsStreamed) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(Srv()->PutFile("/home/big.bin", content).Ok());

  auto r = client->DownloadFile(ctx, "/home/big.bin", 0, 4096);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string got = ReadBody(**r);
  // The end of the range is offset + length, and inclusive.
  EXPECT_EQ(got, content.substr(0, 4097));
  auto recs = Recs();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].range, "bytes=0-4096");
  EXPECT_EQ(recs[0].target, "/vantry/v1/files/home/big.bin?download=true");

  auto whole = client->DownloadFile(ctx, "/home/big.bin", 1000, 1 << 30);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(ReadBody(**whole, 333), content.substr(1000));

  auto missing = client->DownloadFile(ctx, "/home/none.bin", 0, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "Bad status 404");
}

// A service or proxy that gets ranges wrong: its bytes are taken only when
// they are the range asked (a whole file sent as 200 is read from the
// offset on); any other answer is an error, never bytes put at the wrong
// place. A corrupted body looks right here: the download's entity tag check
// catches it.
TEST_F(Service, DownloadTakesOnlyTheRangeAsked) {
  using R = testserver::Faults::Ranges;
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 257);
  ASSERT_TRUE(Srv()->PutFile("/home/ranges.bin", content).Ok());
  const int64_t length = 4096;
  struct Case {
    const char* name;
    R fault;
    int64_t offset;
    bool ok;
    std::string body;  // when ok
  };
  std::string corrupt = content.substr(1000, length + 1);
  corrupt[0] = static_cast<char>(corrupt[0] ^ 0x5a);
  const Case cases[] = {
      {"honest", R::Honest, 1000, true, content.substr(1000, length + 1)},
      {"range ignored, from 0", R::Ignored, 0, true, content},
      {"range ignored, further on", R::Ignored, 1000, true, content.substr(1000)},
      {"range ignored, past the end", R::Ignored, 400000, true, ""},
      {"shifted", R::Shifted, 1000, false, ""},
      {"shifted from 0", R::Shifted, 0, false, ""},
      {"from the start instead", R::FromStart, 131072, false, ""},
      {"no Content-Range", R::NoContentRange, 1000, false, ""},
      {"corrupt", R::Corrupt, 1000, true, corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::Faults f;
    f.ranges = c.fault;
    Srv()->SetFaults(f);
    auto r = client->DownloadFile(ctx, "/home/ranges.bin", c.offset, length);
    if (!c.ok) {
      EXPECT_FALSE(r.ok()) << "bytes of another range were taken";
      if (r.ok()) {
        (*r)->Close();
        continue;
      }
      EXPECT_NE(r.error().Text().find("for the range bytes=" + std::to_string(c.offset) + "-"), std::string::npos)
          << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::string got = ReadBody(**r, 777);
    EXPECT_EQ(got.size(), c.body.size());
    EXPECT_TRUE(got == c.body) << "the bytes are those of the range asked";
  }
}

TEST_F(Service, UploadCreatesThenUpdates) {
  std::string p = TempFile("up.txt", "first content");
  auto f = OpenFile(p);
  ASSERT_TRUE(f.ok());
  auto tag = client->UploadFile(ctx, "/home/up.txt", **f);
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(*tag, MD5Hex("first content"));
  EXPECT_EQ(*Srv()->ReadFile("/home/up.txt"), "first content");
  auto recs = Recs();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "POST");
  ASSERT_EQ(recs[0].parts.size(), 2u);
  EXPECT_EQ(recs[0].parts[0].name, "json");
  EXPECT_EQ(recs[0].parts[0].content.rfind(R"({"type":"file","size":13,"modifiedAt":")", 0), 0u)
      << recs[0].parts[0].content;
  EXPECT_EQ(recs[0].parts[1].name, "file");
  EXPECT_EQ(recs[0].parts[1].filename, "up.txt");
  EXPECT_EQ(recs[0].parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(recs[0].parts[1].size, 13u);
  EXPECT_EQ(recs[0].content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(recs[0].content_type.size(), std::string("multipart/form-data; boundary=").size() + 60);
  EXPECT_TRUE(recs[0].transfer_encoding.empty());
  EXPECT_FALSE(recs[0].content_length.empty());

  // An existing file: POST gets 500, the file is rewound and sent by PUT.
  Srv()->ClearRequests();
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "second, longer content";
  auto f2 = OpenFile(p);
  ASSERT_TRUE(f2.ok());
  std::atomic<uint64_t> last{0};
  tag = client->UploadFile(ctx, "/home/up.txt", **f2, [&](uint64_t n) { last = n; });
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(*tag, MD5Hex("second, longer content"));
  EXPECT_EQ(last.load(), 22u);
  EXPECT_EQ(*Srv()->ReadFile("/home/up.txt"), "second, longer content");
  recs = Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].status, 500);
  EXPECT_EQ(recs[1].method, "PUT");
  EXPECT_EQ(recs[1].status, 200);
  EXPECT_EQ(recs[1].parts[0].content.rfind(R"({"size":22,"modifiedAt":")", 0), 0u) << recs[1].parts[0].content;
  EXPECT_EQ(recs[1].parts[1].content, MD5Hex("second, longer content"));

  // A failing second step is what the caller sees.
  Srv()->SetFaults({.error_next = 2});
  auto f3 = OpenFile(p);
  auto failed = client->UploadFile(ctx, "/home/up.txt", **f3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "File already exist");
}

TEST_F(Service, EmptyFileUpload) {
  std::string p = TempFile("empty", "");
  auto f = OpenFile(p);
  auto tag = client->UploadFile(ctx, "/home/empty", **f);
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(*tag, "d41d8cd98f00b204e9800998ecf8427e");
  auto e = Srv()->Stat("/home/empty");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->etag, *tag);
}

TEST_F(Service, UnauthorizedUploadIsResentWhole) {
  std::string content(200000, 'z');
  std::string p = TempFile("auth.bin", content);
  auto f = OpenFile(p);
  Srv()->SetFaults({.unauthorized_next = 2});
  std::mutex mu;
  std::vector<uint64_t> reports;
  auto tag = client->UploadFile(ctx, "/home/auth.bin", **f, [&](uint64_t n) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(n);
  });
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(*tag, MD5Hex(content));
  EXPECT_EQ(tokens.calls.load(), 3);
  EXPECT_EQ(tokens.forced.load(), 2);
  auto recs = Recs();
  ASSERT_EQ(recs.size(), 3u);
  for (auto& r : recs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.content_type, recs[0].content_type) << "same boundary";
    EXPECT_EQ(r.content_length, recs[0].content_length) << "same length";
  }
  EXPECT_EQ(recs[0].status, 401);
  EXPECT_EQ(recs[2].status, 200);
  EXPECT_EQ(recs[2].parts[1].content, MD5Hex(content));
  // Progress counts file bytes only and starts over on every attempt.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), content.size());
  for (auto n : reports) EXPECT_LE(n, content.size());
}

TEST_F(Service, TokenFailureEndsTheOperation) {
  Srv()->SetFaults({.unauthorized_next = 1});
  tokens.fail = errx::Error::New("Token is not containing an id token");
  auto r = client->GetMetadata(ctx, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Token is not containing an id token");
}

// A service that refuses every token, fresh ones included: the call ends
// after a few refreshed tokens instead of asking for them without end.
TEST_F(Service, RefreshesAfterRefusalsAreBounded) {
  Srv()->SetFaults({.unauthorized_next = 100});
  auto r = client->GetMetadata(ctx, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Bad status 401");
  EXPECT_EQ(tokens.forced.load(), 3);
  EXPECT_EQ(Srv()->CountRequests("GET", "/"), 4u);
}

TEST_F(Service, TrashRules) {
  ASSERT_TRUE(Srv()->PutFile("/home/doomed.txt", "d").Ok());
  ASSERT_TRUE(Srv()->MakeFolder("/home/olddir/sub").Ok());
  ASSERT_TRUE(client->DeleteItem(ctx, "/home/doomed.txt").Ok());
  ASSERT_TRUE(client->DeleteItem(ctx, "/home/olddir").Ok());
  auto recs = Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "PATCH");
  EXPECT_EQ(recs[0].path, "/home/doomed.txt");
  EXPECT_EQ(recs[0].body, R"({"path":"/trash","name":""})");
  EXPECT_FALSE(Srv()->Stat("/home/doomed.txt").has_value());
  ASSERT_TRUE(Srv()->Stat("/trash/doomed.txt").has_value());

  auto trash = client->GetMetadata(ctx, "/trash");
  ASSERT_TRUE(trash.ok());
  EXPECT_GE(dynamic_cast<Folder&>(**trash).Children.size(), 2u);
  auto inTrash = client->GetMetadata(ctx, "/trash/olddir");
  ASSERT_TRUE(inTrash.ok()) << inTrash.error().Text();
  EXPECT_TRUE(dynamic_cast<Folder&>(**inTrash).Children.empty());
  EXPECT_FALSE(Srv()->List("/trash/olddir").empty());

  Srv()->ClearRequests();
  ASSERT_TRUE(client->DeleteItem(ctx, "/trash/doomed.txt").Ok());
  ASSERT_TRUE(client->DeleteItem(ctx, "/trash/doomed.txt").Ok()) << "404 counts as done";
  recs = Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "DELETE");
  EXPECT_EQ(recs[1].status, 404);
}

TEST_F(Service, FoldersAndMoves) {
  ASSERT_TRUE(client->CreateDirectory(ctx, "/home/new dir").Ok());
  auto recs = Recs();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].parts.size(), 1u);
  EXPECT_EQ(recs[0].parts[0].content, R"({"type": "folder"})");
  ASSERT_TRUE(Srv()->Stat("/home/new dir")->folder);

  ASSERT_TRUE(Srv()->PutFile("/home/m.txt", "m").Ok());
  Srv()->ClearRequests();
  ASSERT_TRUE(client->MoveRenameTo(ctx, "/home/m.txt", "/home/new dir/", "").Ok());
  ASSERT_TRUE(client->MoveRenameTo(ctx, "/home/new dir/m.txt", "", "n.txt").Ok());
  recs = Recs();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, R"({"path":"/home/new dir","name":""})");
  EXPECT_EQ(recs[1].body, R"({"path":"","name":"n.txt"})");
  EXPECT_EQ(recs[1].transfer_encoding, "chunked");
  EXPECT_TRUE(Srv()->Stat("/home/new dir/n.txt").has_value());

  auto bad = client->MoveRenameTo(ctx, "/home/absent", "", "x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("Bad status ", 0), 0u);
}

TEST_F(Service, ServiceFaults) {
  Srv()->SetFaults({.error_next = 1});
  auto r = client->GetMetadata(ctx, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Bad status 500");

  // A request dropped on a reused connection is tried once more on a new one.
  Srv()->SetFaults({.drop_next = 2});
  r = client->GetMetadata(ctx, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("GET https://api.", 0), 0u) << r.error().Text();

  Srv()->SetFaults({.truncate_next = 1});
  r = client->GetMetadata(ctx, "/");
  EXPECT_FALSE(r.ok());

  std::string content(100000, 'q');
  ASSERT_TRUE(Srv()->PutFile("/home/trunc.bin", content).Ok());
  Srv()->SetFaults({.truncate_next = 1});
  auto d = client->DownloadFile(ctx, "/home/trunc.bin", 0, 100000);
  if (d.ok()) {
    std::vector<char> buf(4096);
    errx::Error err;
    size_t total = 0;
    for (;;) {
      auto n = (*d)->Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_TRUE(err) << "a cut body must not look complete (" << total << " bytes)";
  }

  // After the faults the pool still works.
  Srv()->SetFaults({});
  EXPECT_TRUE(client->GetMetadata(ctx, "/").ok());
}

TEST_F(Service, UnknownHost) {
  tokens.domain = "nonexistent.invalid";
  auto r = client->GetMetadata(ctx, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no such host"), std::string::npos) << r.error().Text();
}

TEST_F(Service, CancellationAbortsPromptly) {
  // Waiting for the answer's headers.
  Srv()->SetFaults({.latency = std::chrono::milliseconds(5000)});
  auto [c, cancel] = contextx::WithCancel(ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client->GetMetadata(c, "/");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(contextx::Canceled())) << r.error().Text();
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // In the middle of a download.
  Srv()->SetFaults({});
  ASSERT_TRUE(Srv()->PutFile("/home/c.bin", std::string(4 << 20, 'c')).Ok());
  auto [c2, cancel2] = contextx::WithCancel(ctx);
  auto d = client->DownloadFile(c2, "/home/c.bin", 0, 4 << 20);
  ASSERT_TRUE(d.ok());
  char buf[1000];
  ASSERT_TRUE((*d)->Read(buf, sizeof buf).ok());
  cancel2();
  errx::Error err;
  for (int i = 0; i < 10000 && !err; ++i) {
    auto n = (*d)->Read(buf, sizeof buf);
    if (!n) err = n.error();
  }
  EXPECT_TRUE(err.Is(contextx::Canceled())) << err.Text();
}

TEST_F(Service, ManyCallsShareThePool) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 120; ++i) {
    ts.emplace_back([&] {
      if (client->GetMetadata(ctx, "/home").ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 120);
}

class Stalling : public Service {
 protected:
  // A client whose time limits run on the fake clock; the next answer of
  // the service sends one byte an hour.
  void SetUp() override {
    Service::SetUp();
    httpx::Options o;
    o.clock = &clock;
    slow = New(tokens.Source(), httpx::NewClient(o));
    testserver::Faults f;
    f.trickle_next = 1;
    f.trickle_interval = std::chrono::hours(1);
    Srv()->SetFaults(f);
  }
  // Moves the fake clock by `step` until the call ends; a call still waiting
  // after a minute of real time is a failure (the trickle is then cut).
  template <class T>
  T Drive(std::future<T>& call, syncx::Duration step) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (call.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      clock.Advance(step);
    if (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited for the trickling answer";
      Srv()->SetFaults({});
    }
    return call.get();
  }
  syncx::FakeClock clock;
  std::shared_ptr<Handle> slow;
};

// An error answer whose body trickles in is read for a second at most, then
// dropped (it used to be read for as long as it lasted).
TEST_F(Stalling, ErrorBodiesAreNotWaitedFor) {
  auto call = std::async(std::launch::async, [&] { return slow->GetMetadata(ctx, "/home/none"); });
  auto r = Drive(call, std::chrono::milliseconds(100));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsFileNotFound(r.error())) << r.error().Text();
}

// A metadata answer that stops coming fails once the service has been
// silent for kMetadataStall, so that the cache's check can end.
TEST_F(Stalling, AStalledMetadataAnswerFails) {
  auto call = std::async(std::launch::async, [&] { return slow->GetMetadata(ctx, "/home"); });
  auto r = Drive(call, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("the service sent nothing for 30s"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace api

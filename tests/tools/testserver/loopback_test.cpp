// The service answering raw request bytes in memory: what a peer sends
// reaches the same handlers as over TLS, and no request, however cut or
// malformed, takes the service down.
#include <gtest/gtest.h>

#include <regex>

#include "testserver/testserver.h"

namespace testserver {
namespace {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-memory service issues its own bearer token, so requests built by Req pass
    // authentication. /home/a.txt is seeded as "hello world".
    auto l = Loopback::Make();
    ASSERT_TRUE(l) << l.error().Text();
    lb = std::move(l.value());
    token = lb->Service().IssueTokens("").access_token;
    ASSERT_FALSE(lb->Service().PutFile("/home/a.txt", "hello world"));
  }

  // A request to the files API with a valid bearer, Content-Length added
  // when there is a body.
  std::string Req(const std::string& method, const std::string& target,
                  const std::string& headers = "", const std::string& body = "") {
    // Each request targets the files API under the host api.localhost and carries the fixture's
    // bearer.
    std::string r = method + " /vantry/v1/files" + target + " HTTP/1.1\r\nHost: api.localhost\r\n" +
                    "Authorization: Bearer " + token + "\r\n" + headers;
    // POST and PATCH always declare a length, even zero, so an empty move or upload body is still
    // framed.
    if (!body.empty() || method == "POST" || method == "PATCH")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  // The boundary "bb" must match the boundary in the multipart Content-Type that tests pass with
  // these bodies.
  static std::string Upload(const std::string& json, const std::string& content) {
    return "--bb\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + json +
           "\r\n--bb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           content + "\r\n--bb--\r\n";
  }

  std::string Content(const std::string& path) {
    auto r = lb->Service().ReadFile(path);
    // "(none)" marks a missing file, so failures show it as readable text.
    return r ? r.value() : "(none)";
  }

  // The status codes of the answers, in order.
  static std::vector<int> Statuses(const std::string& answer) {
    std::vector<int> out;
    // Every status line in the answer is collected, so pipelined answers show as a list, for
    // example {200, 404}.
    static const std::regex status("HTTP/1\\.1 (\\d{3}) ");
    for (std::sregex_iterator it(answer.begin(), answer.end(), status), end; it != end; ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  }

  std::unique_ptr<Loopback> lb;
  std::string token;
};

TEST_F(LoopbackTest, AnswersAsTheServiceDoes) {
  const std::string multipart = "Content-Type: multipart/form-data; boundary=bb\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body_has;
  } cases[] = {
      {"metadata", Req("GET", "/home/a.txt"), 200, "\"name\":\"a.txt\""},
      {"a range", Req("GET", "/home/a.txt?download=true", "Range: bytes=6-\r\n"), 206, "\r\n\r\nworld"},
      {"a range past the end", Req("GET", "/home/a.txt?download=true", "Range: bytes=20-\r\n"), 416, ""},
      {"no bearer", "GET /vantry/v1/files/home/a.txt HTTP/1.1\r\nHost: api.localhost\r\n\r\n", 401, ""},
      {"an upload", Req("POST", "/home/b.txt", multipart, Upload(R"({"type":"file","size":3})", "abc")),
       200, "\"name\":\"b.txt\""},
      {"an upload of another size", Req("POST", "/home/c.txt", multipart, Upload(R"({"type":"file","size":9})", "abc")),
       400, "size does not match"},
      {"an upload whose json is not", Req("POST", "/home/c.txt", multipart, Upload("{", "abc")), 400,
       "json part expected"},
      {"a move", Req("PATCH", "/home/a.txt", "", R"({"path":"/home","name":"z.txt"})"), 200, ""},
      {"a move without a name", Req("PATCH", "/home/z.txt", "", R"({"path":"/home","name":7})"), 400,
       "bad move request"},
  };
  for (auto& c : cases) {
    std::string a = lb->Answer(c.request);
    // Exactly one answer per request, with the listed status.
    EXPECT_EQ(Statuses(a), std::vector<int>{c.status}) << c.name << "\n" << a;
    EXPECT_NE(a.find(c.body_has), std::string::npos) << c.name << "\n" << a;
  }
  EXPECT_EQ(Content("/home/b.txt"), "abc");
  EXPECT_EQ(Content("/home/z.txt"), "hello world");
  EXPECT_FALSE(lb->Service().Stat("/home/c.txt"));
}

TEST_F(LoopbackTest, AnswersPipelinedRequestsInTurn) {
  std::string two = Req("GET", "/home/a.txt") + Req("GET", "/home/none.txt");
  EXPECT_EQ(Statuses(lb->Answer(two)), (std::vector<int>{200, 404}));
  // The second argument caps how many answers are read: four requests give three statuses.
  EXPECT_EQ(Statuses(lb->Answer(two + two, 3)), (std::vector<int>{200, 404, 200}));
}

// The connection ending at any byte of an upload is a closed connection:
// at most an error answer, never a stored file or a crash.
TEST_F(LoopbackTest, ARequestCutAnywhereStoresNothing) {
  std::string full = Req("PUT", "/home/a.txt", "Content-Type: multipart/form-data; boundary=bb\r\n",
                         Upload(R"({"size":5})", "fresh"));
  // Every prefix from 0 to size − 1 bytes is tried. Any answer must be an error, and a.txt must
  // stay unchanged. The full request that follows succeeds, which shows that the cut requests
  // would otherwise have replaced the file.
  for (size_t n = 0; n < full.size(); n++) {
    std::string a = lb->Answer(std::string_view(full).substr(0, n));
    for (int st : Statuses(a)) EXPECT_GE(st, 400) << "cut at " << n << "\n" << a;
    ASSERT_EQ(Content("/home/a.txt"), "hello world") << "cut at " << n;
  }
  EXPECT_EQ(Statuses(lb->Answer(full)), std::vector<int>{200});
  EXPECT_EQ(Content("/home/a.txt"), "fresh");
}

}  // namespace
}  // namespace testserver

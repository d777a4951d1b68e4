/*
 * Runs the request server end to end over a real pipe path in a fresh temporary folder. Each
 * fixture starts requests::Serve with a recording supervisor, a fake users store, a notify queue,
 * a memory log sink and Options whose token exchange and control handler are lambdas that record
 * what they were given. Tests connect as a client, write encoded messages, and then check the
 * effects: queue events, submitted user requests, the store count, printed lines, or the single
 * reply read back from the same connection. Stop cancels the server context and waits on the wait
 * group, and TearDown calls it before removing the folder that holds the pipe.
 */
#include "srv/requests/requests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "msg/msg.h"
#include "srv/fakes.h"
#include "x/encx/encx.h"

namespace {

using srvtest::Eventually;

// Builds a token shaped like a JWT: an unpadded base64url header and payload joined by dots, with
// a literal signature, and the given sub in its payload.
std::string JWT(const std::string& sub) {
  return encx::Base64URLEncode(R"({"alg":"none"})", false) + "." +
         encx::Base64URLEncode(R"({"sub":")" + sub + R"("})", false) + ".sig";
}

// Stands in for the users supervisor. Every user request is stored under the mutex, because the
// server's threads submit while the test thread reads. Start and pause requests are ignored.
class RecordingSupervisor : public users::Handle {
 public:
  void SubmitUserRequest(users::UserRequest r) override {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(r);
  }
  void SubmitStartPauseRequest(bool) override {}
  // Returns a copy taken under the lock, so a caller can index or iterate it while further
  // submissions arrive.
  std::vector<users::UserRequest> Requests() {
    std::lock_guard<std::mutex> l(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<users::UserRequest> requests;
};

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/vantry-requests-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/S-1-22-1-0-vantry-desktop.pipe";
    auto [c, cancel] = contextx::WithCancel(contextx::Background());
    ctx = c;
    cancel_ = cancel;
    // Serve returns an error that is false on success. A failed assertion ends SetUp, so no test
    // runs without a listener.
    ASSERT_FALSE(requests::Serve(ctx, wg, sup, db, q, Opts()));
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir);
  }
  // Safe to call twice: clearing cancel_ turns the TearDown call into a no-op after a test has
  // already stopped the server. The 30-second wait fails the test instead of hanging if a server
  // thread never ends.
  void Stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
  }

  requests::Options Opts() {
    requests::Options o;
    o.listen = [this] { return windowsx::ServePath(path); };
    // Records every (code, state) pair under mu. Any state other than "issued==" is refused with
    // "State not found", the text the failure cases expect to see printed. For code "not-a-jwt" it
    // returns "garbage" as the access token, so the later save step fails.
    o.tokenFromCode = [this](const contextx::Context&, const std::string& code,
                             const std::string& state) -> errx::Result<config::Token> {
      std::lock_guard<std::mutex> l(mu);
      exchanges.emplace_back(code, state);
      if (state != "issued==") return errx::Error::New("State not found");
      config::Token t;
      t.AccessToken = code == "not-a-jwt" ? "garbage" : JWT(srvtest::MakeUser(1).Sub);
      t.Email = "user1@example.com";
      t.Domain = "localhost:1234";
      return t;
    };
    o.out = out;
    // Records each message type and builds the reply. Status gets fixed JSON data and
    // remove_account gets an error. Quit gets an after-action that sets quitAfterAnswer, which
    // lets a test tell whether the action ran after the answer was sent.
    o.control = [this](const contextx::Context&, const msg::Item& m) {
      std::lock_guard<std::mutex> l(mu);
      controlled.push_back(m.Type);
      requests::ControlAnswer a;
      if (m.Type == msg::TypeStatus) a.reply.Data = R"({"accounts":[]})";
      if (m.Type == msg::TypeRemoveAccount) a.reply.Error = "no account matches";
      if (m.Type == msg::TypeQuit) a.after = [this] { quitAfterAnswer = true; };
      return a;
    };
    return o;
  }

  // The one answer to a request, or its failure's text.
  std::string Answer(const std::shared_ptr<windowsx::PipeConn>& c) {
    // The deadline bounds the read, so a reply that never comes fails after 30 seconds instead of
    // blocking the test. The code expects the whole reply to arrive in a single read of at most 64
    // KiB.
    c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    std::string buf(64 * 1024, '\0');
    auto n = c->Read(buf.data(), buf.size());
    if (!n) return "read: " + n.error().Text();
    auto m = msg::ParseMessage(std::string_view(buf.data(), *n));
    if (!m) return "parse: " + m.error().Text();
    auto r = m->ToReply();
    if (!r) return "reply: " + r.error().Text();
    // Error replies get the prefix "error: ", so tests can compare one string whether the request
    // succeeded or failed.
    return r->Error.empty() ? r->Data : "error: " + r->Error;
  }

  std::shared_ptr<windowsx::PipeConn> Connect() {
    auto c = windowsx::ConnectPath(path, std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().Text();
    // On failure the expectation records the error text and the caller receives nullptr.
    return c ? *c : nullptr;
  }
  void Send(const std::shared_ptr<windowsx::PipeConn>& c, const std::string& data) {
    auto w = c->Write(data.data(), data.size());
    ASSERT_TRUE(w) << w.error().Text();
  }
  void SendURL(const std::shared_ptr<windowsx::PipeConn>& c, const std::string& url) {
    Send(c, msg::Encode(msg::NewOauthRegisterUser(url).value()).value());
  }
  // Polls the sink through Eventually until some printed line contains the text. This lets a test
  // wait for logging done on server threads without sleeping.
  bool Printed(std::string_view text) {
    return Eventually([&] {
      for (const auto& l : out->Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Counts matches once, without waiting. Callers use it only after an event that proves the
  // server has already handled the earlier messages.
  size_t CountPrinted(std::string_view text) {
    size_t n = 0;
    for (const auto& l : out->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string dir, path;
  contextx::Context ctx;
  contextx::CancelFunc cancel_;
  syncx::WaitGroup wg;
  std::shared_ptr<RecordingSupervisor> sup = std::make_shared<RecordingSupervisor>();
  std::shared_ptr<srvtest::FakeUsersDB> db = std::make_shared<srvtest::FakeUsersDB>();
  notify::QueuePtr q = std::make_shared<notify::Queue>();
  std::shared_ptr<logx::MemorySink> out = std::make_shared<logx::MemorySink>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<std::string> controlled;
  std::atomic<bool> quitAfterAnswer{false};
};

TEST_F(RequestServerTest, ShowMainWindowThenClose) {
  auto c = Connect();
  Send(c, R"({"type":"show_main_window","payload":{}})");
  auto e = srvtest::NextEvent(*q);
  EXPECT_EQ(e, (notify::Item{"", notify::ShowMainWindow{}}));
  c->Close();
  ASSERT_TRUE(Printed("Connection closed"));
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Plain lines: "YYYY/MM/DD HH:MM:SS text".
  EXPECT_EQ(lines[0].substr(19), " New connection\n");
  // substr(19) skips the 19-character "YYYY/MM/DD HH:MM:SS" stamp (10 + 1 + 8), leaving " text\n".
  // Index 4 is the first date separator.
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[1].substr(19), " Connection closed\n");
  EXPECT_EQ(q->Len(), 0u);
}

TEST_F(RequestServerTest, SignInCompletionSavesTheAccountAndSubmitsIt) {
  auto c = Connect();
  // The form-encoded state "issued%3D%3D" must reach the exchange as "issued==", and "the+code" as
  // "the code", which the recorded exchange below confirms.
  SendURL(c, "vantry-desktop://oauth2/callback?code=the+code&scope=x&state=issued%3D%3D");
  ASSERT_TRUE(Eventually([&] { return sup->Requests().size() == 1; }));
  auto r = sup->Requests()[0];
  EXPECT_TRUE(r.Add);
  EXPECT_TRUE(r.New);
  EXPECT_EQ(r.User.Sub, srvtest::MakeUser(1).Sub);
  EXPECT_EQ(r.User.Token.Email, "user1@example.com");
  EXPECT_EQ(db->Count(), 1u);
  std::lock_guard<std::mutex> l(mu);
  // exchanges is written on a server thread, so it is read under the same mutex.
  EXPECT_EQ(exchanges, (std::vector<std::pair<std::string, std::string>>{{"the code", "issued=="}}));
  EXPECT_TRUE(Printed("Request to add new user"));
}

TEST_F(RequestServerTest, SignInFailuresArePrintedAndDropped) {
  struct Case {
    std::string url;
    const char* printed;
  };
  const Case cases[] = {
      {"vantry-desktop://oauth2/callback?code=abc", "Error getting token url: State not found"},
      {"vantry-desktop://cb?code=c&state=forged", "Error getting token url: State not found"},
      {"https://host:port/", "Error parsing url: parse \"https://host:port/\""},
      {"vantry-desktop://cb?code=not-a-jwt&state=issued%3D%3D", "Error saving token: "},
  };
  auto c = Connect();  // one connection carries them all, one after the other
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    SendURL(c, cs.url);
    // Each case waits for its own printed line, so the next URL is written only after the previous
    // one has been handled.
    EXPECT_TRUE(Printed(cs.printed));
  }
  // None of the failures reached the supervisor, the store or the notify queue.
  EXPECT_TRUE(sup->Requests().empty());
  EXPECT_EQ(db->Count(), 0u);
  EXPECT_EQ(q->Len(), 0u);
}

TEST_F(RequestServerTest, BadMessagesAreDroppedAndTheConnectionStaysOpen) {
  auto c = Connect();
  Send(c, "not json");
  ASSERT_TRUE(Printed("Error decoding message: "));
  Send(c, R"({"type":"oauth_register_user","payload":{"url":5}})");
  Send(c, R"({"type":"something_else","payload":{}})");  // dropped without a word
  Send(c, R"({"type":"show_main_window","payload":{}})");
  EXPECT_EQ(srvtest::NextEvent(*q), (notify::Item{"", notify::ShowMainWindow{}}));
  // Two decode errors are expected: the line that is not JSON, and the url given as a number. The
  // unknown type prints nothing. The ShowMainWindow event arriving shows that all three earlier
  // messages were handled in order, so the count is final.
  EXPECT_EQ(CountPrinted("Error decoding message: "), 2u);
  EXPECT_EQ(CountPrinted("Connection closed"), 0u);
}

TEST_F(RequestServerTest, CompanionRequestsAreAnsweredOnTheirConnection) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"type":"status","payload":{}})", R"({"accounts":[]})"},
      {R"({"type":"remove_account","payload":{"account":"x"}})", "error: no account matches"},
      {R"({"type":"remove_account","payload":{"account":7}})", "error: payload account is not a text"},
      // A newer companion's request: a clear refusal instead of silence.
      {R"({"type":"rename_account","payload":{}})",
       "error: unknown request kind \"rename_account\" (this instance is v"},
  };
  auto c = Connect();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request);
    Send(c, cs.request);
    // Only a prefix is compared, because the refusal of an unknown kind ends with this instance's
    // version.
    EXPECT_EQ(Answer(c).substr(0, cs.answer.size()), cs.answer);
  }
  std::lock_guard<std::mutex> l(mu);
  // The malformed one never reached the handler: the server decodes first.
  EXPECT_EQ(controlled, (std::vector<std::string>{"status", "remove_account"}));
}

TEST_F(RequestServerTest, QuitIsAnsweredBeforeItsActionRuns) {
  auto c = Connect();
  Send(c, R"({"type":"quit","payload":{}})");
  // The reply "{}" is read first; only then is the quit after-action expected to have set the
  // flag.
  EXPECT_EQ(Answer(c), "{}");
  EXPECT_TRUE(Eventually([&] { return quitAfterAnswer.load(); }));
}

TEST_F(RequestServerTest, WithoutAHandlerCompanionRequestsAreRefused) {
  auto o = Opts();
  o.control = nullptr;
  // A separate path, because a second server on the fixture's path is refused as already running.
  o.listen = [this] { return windowsx::ServePath(path + "2"); };
  syncx::WaitGroup wg2;
  auto [c2, cancel2] = contextx::WithCancel(contextx::Background());
  ASSERT_FALSE(requests::Serve(c2, wg2, sup, db, q, o));
  auto c = windowsx::ConnectPath(path + "2", std::chrono::seconds(5)).value();
  Send(c, R"({"type":"pause","payload":{}})");
  // With no control handler, even a known companion kind gets a refusal that names it instead of
  // being dropped.
  EXPECT_EQ(Answer(c), "error: pause is not supported here");
  cancel2();
  wg2.Wait();
}

TEST_F(RequestServerTest, ASecondServerIsRefusedAsAlreadyRunning) {
  syncx::WaitGroup wg2;
  auto err = requests::Serve(ctx, wg2, sup, db, q, Opts());
  ASSERT_TRUE(err);
  // While the fixture's server holds the path, a second Serve fails and must not add anything to
  // its wait group.
  EXPECT_TRUE(err.Is(requests::ErrorServiceAlreadyRunning()));
  EXPECT_EQ(err.Text(), "Service is already running");
  EXPECT_EQ(wg2.Count(), 0);
}

TEST_F(RequestServerTest, StopClosesIdleConnectionsPromptly) {
  auto idle = Connect();
  ASSERT_TRUE(Printed("New connection"));
  auto t0 = std::chrono::steady_clock::now();
  Stop();
  // Stop must not wait for the idle connection to send anything; ten seconds is the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  char b[8];
  idle->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto r = idle->Read(b, sizeof b);
  ASSERT_FALSE(r);
  // The client sees end of stream, meaning the server closed its end of the idle connection.
  EXPECT_TRUE(r.error().Is(windowsx::ErrEOF())) << r.error().Text();
  // The channel is free for the next instance.
  syncx::WaitGroup wg2;
  auto [c2, cancel2] = contextx::WithCancel(contextx::Background());
  // After Stop, serving on the same path succeeds again.
  EXPECT_FALSE(requests::Serve(c2, wg2, sup, db, q, Opts()));
  cancel2();
  wg2.Wait();
}

}  // namespace

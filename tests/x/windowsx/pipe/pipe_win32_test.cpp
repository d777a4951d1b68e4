// The named pipe: framing of messages, empty messages, pieces of a long one,
// deadlines, close, an absent pipe, a second server, the SDDL.
#include "x/windowsx/pipe/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "x/windowsx/support/wine.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

using namespace std::chrono_literals;

template <class T>
T Take(errx::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

class Win32PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "\\\\.\\pipe\\" + wintest::Unique("vantry-test-");
    listener_ = Take(ServePath(path_));
  }
  // A connected pair: the client's end and the server's.
  std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pair() {
    std::shared_ptr<PipeConn> server;
    std::thread accept([&] { server = Take(listener_->Accept()); });
    auto client = Take(ConnectPath(path_, 10s));
    accept.join();
    return {client, server};
  }
  std::string ReadAll(PipeConn& c, size_t bufSize) {
    std::string buf(bufSize, '\0');
    size_t n = Take(c.Read(buf.data(), buf.size()));
    return buf.substr(0, n);
  }

  std::string path_;
  std::shared_ptr<PipeListener> listener_;
};

TEST(Win32PipeNameTest, PathAndSDDLNameTheUser) {
  auto sid = Take(CurrentUserSID());
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  EXPECT_EQ(Take(getPipePath()), "\\\\.\\pipe\\" + sid + "-vantry-desktop.pipe");
  EXPECT_EQ(Take(getSDDLString()), "D:P(A;;GA;;;" + sid + ")");
}

TEST_F(Win32PipeTest, EachWriteIsOneMessage) {
  auto [client, server] = Pair();
  ASSERT_EQ(Take(client->Write("first", 5)), 5u);
  ASSERT_EQ(Take(client->Write("second", 6)), 6u);
  EXPECT_EQ(ReadAll(*server, MaxMessageSize), "first");
  EXPECT_EQ(ReadAll(*server, MaxMessageSize), "second");
  // And the other way.
  ASSERT_EQ(Take(server->Write("{}", 2)), 2u);
  EXPECT_EQ(ReadAll(*client, MaxMessageSize), "{}");
}

TEST_F(Win32PipeTest, AnEmptyMessageReadsAsZeroBytes) {
  auto [client, server] = Pair();
  ASSERT_EQ(Take(client->Write("", 0)), 0u);
  ASSERT_EQ(Take(client->Write("x", 1)), 1u);
  EXPECT_EQ(ReadAll(*server, 16), "");
  EXPECT_EQ(ReadAll(*server, 16), "x");
}

TEST_F(Win32PipeTest, ALongMessageArrivesInPieces) {
  auto [client, server] = Pair();
  std::string msg(3000, 'a');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  // Larger than the pipe's buffer: the write waits for the reader.
  std::thread writer([&, c = client] {
    EXPECT_EQ(Take(c->Write(msg.data(), msg.size())), msg.size());
    EXPECT_EQ(Take(c->Write("next", 4)), 4u);
  });
  // ERROR_MORE_DATA: each read takes the next piece of the same message.
  EXPECT_EQ(ReadAll(*server, 1024), msg.substr(0, 1024));
  EXPECT_EQ(ReadAll(*server, 1024), msg.substr(1024, 1024));
  EXPECT_EQ(ReadAll(*server, 1024), msg.substr(2048));
  EXPECT_EQ(ReadAll(*server, 1024), "next");
  writer.join();
}

TEST_F(Win32PipeTest, TheOtherEndClosingIsEOF) {
  auto [client, server] = Pair();
  ASSERT_FALSE(client->Close());
  char buf[16];
  auto r = server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
}

TEST_F(Win32PipeTest, AReadDeadlineEndsAWaitingRead) {
  auto [client, server] = Pair();
  ASSERT_FALSE(server->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
  char buf[16];
  auto r = server->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().Text();
  // The connection still works after a time-out.
  ASSERT_FALSE(server->SetReadDeadline({}));
  ASSERT_EQ(Take(client->Write("late", 4)), 4u);
  EXPECT_EQ(ReadAll(*server, 16), "late");
}

TEST_F(Win32PipeTest, CloseEndsAPendingReadAndAccept) {
  auto [client, server] = Pair();
  errx::Error readErr, acceptErr;
  std::thread reader([&, s = server] {
    char buf[16];
    readErr = s->Read(buf, sizeof buf).error();
  });
  std::thread acceptor([&] { acceptErr = listener_->Accept().error(); });
  std::this_thread::sleep_for(200ms);  // both are waiting (or about to)
  ASSERT_FALSE(server->Close());
  ASSERT_FALSE(listener_->Close());
  reader.join();
  acceptor.join();
  EXPECT_TRUE(readErr.Is(ErrPipeClosed())) << readErr.Text();
  EXPECT_TRUE(acceptErr.Is(ErrPipeClosed())) << acceptErr.Text();
}

TEST(Win32PipeAbsentTest, ConnectingToNoServerFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto c = ConnectPath("\\\\.\\pipe\\" + wintest::Unique("vantry-none-"), 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrFileNotFound())) << c.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Win32PipeTest, ASecondServerIsRefused) {
  auto second = ServePath(path_);
  if (second.ok() && wintest::UnderWine()) {
    GTEST_SKIP() << "Wine creates a second first instance; Windows refuses it with ERROR_ACCESS_DENIED";
  }
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrAccessDenied())) << second.error().Text();
}

}  // namespace
}  // namespace windowsx

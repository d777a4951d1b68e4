// The instance pipe against what Windows documents for named pipes in
// message mode (learn.microsoft.com/windows/win32/ipc/named-pipe-type-read-and-wait-modes):
// a message keeps its boundaries, a read with a smaller buffer takes it in
// pieces (ERROR_MORE_DATA), an empty message reads as 0 bytes; creating an
// instance another process serves is refused with ERROR_ACCESS_DENIED; a
// pipe no instance serves is not found (ERROR_FILE_NOT_FOUND) at once, and
// WaitNamedPipe waits only while every instance is busy; only the user named
// in the DACL gets in.
#include "x/windowsx/pipe/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "x/windowsx/sys/sys.h"

using namespace std::chrono_literals;

namespace windowsx {
namespace {

namespace fs = std::filesystem;

template <class T>
T Take(errx::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

std::string ReadMsg(PipeConn& c, size_t n = MaxMessageSize) {
  std::string buf(n, '\0');
  auto got = c.Read(buf.data(), buf.size());
  if (!got) return "<" + got.error().Text() + ">";
  buf.resize(*got);
  return buf;
}
void WriteMsg(PipeConn& c, const std::string& s) {
  auto n = c.Write(s.data(), s.size());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_EQ(*n, s.size());
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipe_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/S-1-22-1-0-vantry-desktop.pipe";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(PipeTest, MessagesKeepTheirBoundariesAndLongOnesComeInPieces) {
  auto l = Take(ServePath(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = Take(ConnectPath(path_, 1s));
  auto server = Take(l->Accept());
  WriteMsg(*client, R"({"type":"show_main_window","payload":{}})");
  WriteMsg(*client, "second");
  const std::string full(MaxMessageSize, 'x');
  WriteMsg(*client, full);
  const std::string longer = std::string(MaxMessageSize, 'a') + "tail";
  WriteMsg(*client, longer);

  EXPECT_EQ(ReadMsg(*server), R"({"type":"show_main_window","payload":{}})");
  EXPECT_EQ(ReadMsg(*server), "second");
  EXPECT_EQ(ReadMsg(*server), full);
  EXPECT_EQ(ReadMsg(*server), std::string(MaxMessageSize, 'a'));
  EXPECT_EQ(ReadMsg(*server), "tail");

  WriteMsg(*server, "reply");
  EXPECT_EQ(ReadMsg(*client), "reply");
  // An empty message is a message (a read of 0 bytes), not the end.
  WriteMsg(*client, "");
  WriteMsg(*client, "after empty");
  EXPECT_EQ(ReadMsg(*server), "");
  EXPECT_EQ(ReadMsg(*server), "after empty");
  // A piece at a time, down to one byte, and a message of the largest size.
  WriteMsg(*client, "abc");
  EXPECT_EQ(ReadMsg(*server, 1), "a");
  EXPECT_EQ(ReadMsg(*server, 1), "b");
  EXPECT_EQ(ReadMsg(*server, 5), "c");
  const std::string largest(64 * 1024, 'L');
  WriteMsg(*client, largest);
  EXPECT_EQ(ReadMsg(*server, largest.size() + 10), largest);
  EXPECT_FALSE(client->Write(largest.data(), largest.size() + 1).ok());
  ASSERT_FALSE(client->Close());
  EXPECT_EQ(ReadMsg(*server), "<EOF>");
  EXPECT_TRUE(client->Close().Is(ErrPipeClosed()));
}

TEST_F(PipeTest, ASecondServeIsRefusedUntilTheFirstCloses) {
  auto first = Take(ServePath(path_));
  auto second = ServePath(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrAccessDenied())) << second.error().Text();
  // The refused attempt left the first one serving.
  auto c = Take(ConnectPath(path_, 1s));
  auto s = Take(first->Accept());
  WriteMsg(*c, "still here");
  EXPECT_EQ(ReadMsg(*s), "still here");

  ASSERT_FALSE(first->Close());
  EXPECT_FALSE(fs::exists(path_));
  auto third = Take(ServePath(path_));
  Take(ConnectPath(path_, 1s));
}

TEST_F(PipeTest, ASocketLeftByACrashedInstanceIsReplaced) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = ServePath(path_);
    ::_exit(l.ok() ? 0 : 1);  // dies without closing
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(path_));

  auto l = Take(ServePath(path_));
  auto c = Take(ConnectPath(path_, 1s));
  auto s = Take(l->Accept());
  WriteMsg(*c, "after crash");
  EXPECT_EQ(ReadMsg(*s), "after crash");
}

TEST_F(PipeTest, SomethingElseAtThePathIsNeverRemoved) {
  { std::ofstream(path_) << "user data"; }
  auto l = ServePath(path_);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Is(ErrAccessDenied()));
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "user data");
}

TEST_F(PipeTest, DeadlinesAndCloseEndBlockedCalls) {
  auto l = Take(ServePath(path_));
  auto c = Take(ConnectPath(path_, 1s));
  auto s = Take(l->Accept());

  ASSERT_FALSE(s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(ReadMsg(*s), "<i/o timeout>");
  // A passed deadline fails at once; clearing it lets the read wait again.
  ASSERT_FALSE(s->SetDeadline(std::chrono::steady_clock::now() - 1s));
  EXPECT_EQ(ReadMsg(*s), "<i/o timeout>");
  ASSERT_FALSE(s->SetDeadline({}));
  auto pending = std::async(std::launch::async, [&] { return ReadMsg(*s); });
  WriteMsg(*c, "late");
  EXPECT_EQ(pending.get(), "late");

  auto blocked = std::async(std::launch::async, [&] { return ReadMsg(*s); });
  auto accepting = std::async(std::launch::async, [&] { return l->Accept(); });
  ASSERT_FALSE(s->Close());
  ASSERT_FALSE(l->Close());
  EXPECT_EQ(blocked.get(), "<use of closed pipe>");
  auto a = accepting.get();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(ErrPipeClosed()));
}

// WaitNamedPipe "returns immediately, regardless of the time-out value" when
// no instance of the pipe exists, and waits only while every instance is busy
// (learn.microsoft.com/windows/win32/api/namedpipeapi/nf-namedpipeapi-waitnamedpipew);
// opening a pipe that does not exist fails with ERROR_FILE_NOT_FOUND.
TEST_F(PipeTest, ConnectFailsAtOnceWhenNoInstanceServes) {
  auto missing = ConnectPath(dir_ + "/none.pipe", 1h);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrFileNotFound())) << missing.error().Text();

  // A socket left by an instance that ended is no server either.
  {
    auto l = Take(ServePath(path_));
    int fd = ::open((path_ + ".lock").c_str(), O_RDONLY);  // keep the socket's name
    l.reset();
    ::close(fd);
  }
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // bound, never listening: what a crash leaves
  auto stale = ConnectPath(path_, 1h);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().Is(ErrFileNotFound())) << stale.error().Text();
}

TEST_F(PipeTest, ConnectWaitsWhileEveryInstanceIsBusy) {
  auto l = Take(ServePath(path_));
  // Fill the queue of connections not yet accepted.
  std::vector<std::shared_ptr<PipeConn>> queued;
  for (;;) {
    auto c = ConnectPath(path_, 0ms);
    if (!c.ok()) {
      EXPECT_FALSE(c.error().Is(ErrFileNotFound())) << c.error().Text();
      break;
    }
    queued.push_back(*c);
    ASSERT_LT(queued.size(), 1000u);
  }
  auto waiting = std::async(std::launch::async, [&] { return ConnectPath(path_, 1h); });
  auto first = Take(l->Accept());  // frees a place
  auto c = Take(waiting.get());
  WriteMsg(*c, "got in");
  for (size_t i = 1; i < queued.size(); ++i) Take(l->Accept());
  auto last = Take(l->Accept());
  EXPECT_EQ(ReadMsg(*last), "got in");
}

TEST_F(PipeTest, PathAndSecurityDescriptorNameTheUser) {
  const std::string sid = "S-1-22-1-" + std::to_string(::getuid());
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(getPipePath().value(), dir_ + "/" + sid + "-vantry-desktop.pipe");
  EXPECT_EQ(getSDDLString().value(), "D:P(A;;GA;;;" + sid + ")");

  // A runtime directory that is not the user's is refused.
  ::chown(dir_.c_str(), 65534, 65534);
  EXPECT_FALSE(getPipePath().ok());
  ::chown(dir_.c_str(), ::getuid(), ::getgid());
  ::unsetenv("XDG_RUNTIME_DIR");

  auto fallback = Take(getPipePath());
  const std::string priv = "/tmp/vantry-desktop-" + std::to_string(::getuid());
  EXPECT_EQ(fallback, priv + "/" + sid + "-vantry-desktop.pipe");
  struct stat st {};
  ASSERT_EQ(::lstat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs fn in a child process as the user nobody; returns its exit code.
int AsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(PipeTest, AnotherUserCanNeitherConnectNorReplaceThePipe) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // Let other users reach the directory: only the pipe's own protection
  // stands in their way.
  ::chmod(dir_.c_str(), 0755);
  auto l = Take(ServePath(path_));

  int code = AsNobody([&] {
    auto c = ConnectPath(path_, 100ms);
    if (c.ok()) return 1;
    if (!c.error().Is(ErrAccessDenied())) return 2;
    auto s = ServePath(path_);
    if (s.ok()) return 3;
    if (!s.error().Is(ErrAccessDenied())) return 4;
    if (::unlink(path_.c_str()) == 0) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);

  auto c = Take(ConnectPath(path_, 1s));
  auto s = Take(l->Accept());
  WriteMsg(*c, "still mine");
  EXPECT_EQ(ReadMsg(*s), "still mine");
}

TEST_F(PipeTest, PeersOfAnotherUidAreRefusedOnBothEnds) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  ::chmod(dir_.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(100);
    auto l = ServePath(path_);
    char b = l.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    if (!l.ok()) ::_exit(1);
    auto c = (*l)->Accept();  // refuses root; blocks until killed
    ::_exit(c.ok() ? 2 : 3);
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(b, 'y');

  // Our client refuses a pipe served by another user...
  auto c = ConnectPath(path_, 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrAccessDenied())) << c.error().Text();

  // ...and that server drops a connection made by us (root passes the
  // socket's mode; SO_PEERCRED still refuses it).
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[8];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  ::close(fd);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "Accept returned a refused peer";
}

}  // namespace
}  // namespace windowsx

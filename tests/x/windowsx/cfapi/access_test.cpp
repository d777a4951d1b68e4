// Programs' reads and writes of a placeholder's missing data, checked against
// what Windows documents:
//  - "When the platform detects access to a dehydrated placeholder, it will
//    make sure the full content of the placeholder is available locally
//    before completing the user IO request, even if the request only asks for
//    1 byte" (CF_HYDRATION_POLICY_FULL,
//    learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_hydration_policy_primary):
//    a program's read or write waits while the fetch-data callback (without
//    CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION) brings the whole file;
//  - a failed fetch, a provider that is not there or falls silent fails the
//    program's call (here with EIO); a program that gives up, and a provider
//    silent for 60 s, get the fetch cancelled (CF_CALLBACK_CANCEL_FLAG_IO_ABORTED,
//    CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT,
//    learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_callback_cancel_flags);
//  - data in use is not dehydrated: ERROR_CLOUD_FILE_IN_USE (0x80070187);
//  - a placeholder never reads as zeros: where programs cannot be made to
//    wait (no fanotify pre-content events: an unprivileged process, an older
//    kernel), it is unreadable until hydrated.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>

#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program's read: the whole file, or the error of the first call that fails.
struct ProgramRead {
  std::string data;
  int error = 0;
};
ProgramRead ReadAsAProgram(const std::string& path, int64_t offset = 0, size_t length = 0) {
  ProgramRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  if (length == 0) length = size_t(Stat(path).st_size);
  r.data.resize(length);
  ssize_t n = ::pread(fd, r.data.data(), length, offset);
  if (n < 0) {
    r.error = errno;
    r.data.clear();
  } else {
    r.data.resize(size_t(n));
  }
  ::close(fd);
  return r;
}

class OnAccessFetch : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    if (IsSkipped()) return;
    auto mode = standin::OnAccessMode();
    if (mode.mode != standin::OnAccess::Fetch) {
      GTEST_SKIP() << "programs cannot be made to wait for data here: " << mode.why;
    }
  }
};

TEST_F(OnAccessFetch, AProgramsReadWaitsWhileTheWholeFileIsFetched) {
  const int64_t size = 300000;
  std::string p = Create("read.bin", size);
  std::string content = Pattern(size, 31);
  provider.Set(p, content);
  // One byte in the middle brings the whole file.
  auto r = ReadAsAProgram(p, 150000, 1);
  ASSERT_EQ(r.error, 0) << std::strerror(r.error);
  EXPECT_EQ(r.data, content.substr(150000, 1));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].offset, 0);
  EXPECT_EQ(f[0].length, size);
  EXPECT_EQ(f[0].flags, uint32_t(CF_CALLBACK_FETCH_DATA_FLAG_NONE));
  EXPECT_EQ(ReadAsAProgram(p).data, content);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);  // all there now
  auto info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, size);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);  // fetching is no change
  EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
}

TEST_F(OnAccessFetch, AnAppendFetchesTheFileFirst) {
  const int64_t size = 10000;
  std::string p = Create("append.bin", size);
  std::string content = Pattern(size, 32);
  provider.Set(p, content);
  {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << "tail";
  }
  EXPECT_EQ(ReadAll(p), content + "tail");
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
  auto info = Info(p);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);  // the program's change
  EXPECT_EQ(info.OnDiskDataSize, size + 4);
}

TEST_F(OnAccessFetch, ReadsFailWhenTheDataCannotBeHad) {
  std::string failing = Create("failing.bin", 5000);
  provider.mode = Provider::Mode::Error;
  auto r = ReadAsAProgram(failing);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
  EXPECT_EQ(Info(failing).OnDiskDataSize, 0);

  provider.mode = Provider::Mode::Serve;
  std::string orphan = Create("orphan.bin", 5000);
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  r = ReadAsAProgram(orphan);
  EXPECT_EQ(r.error, EIO);  // no provider to ask
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
}

TEST_F(OnAccessFetch, AProgramThatGivesUpCancelsTheFetch) {
  const int64_t size = 20000;
  std::string p = Create("abandoned.bin", size);
  provider.mode = Provider::Mode::Silent;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buf[16];
    int fd = ::open(p.c_str(), O_RDONLY);
    (void)!::read(fd, buf, sizeof buf);  // waits for the data
    ::_exit(0);
  }
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  EXPECT_EQ(provider.Seen().fetches[0].pid, uint32_t(child));  // the program that asked
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  auto c = provider.Seen().cancels[0];
  EXPECT_EQ(c.Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_ABORTED));
  EXPECT_EQ(c.FileOffset, 0);
  EXPECT_EQ(c.Length, size);
}

TEST_F(OnAccessFetch, ASilentProviderTimesOutAndTheReadFails) {
  syncx::FakeClock clock;
  standin::Configure({&clock, 60s});
  std::string p = Create("silent.bin", 5000);
  provider.mode = Provider::Mode::Silent;
  auto reading = std::async(std::launch::async, [&] { return ReadAsAProgram(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, EIO);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  EXPECT_EQ(provider.Seen().cancels[0].Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT));
}

TEST_F(OnAccessFetch, DataInUseIsNotDehydratedAndComesBackWhenRead) {
  const int64_t size = 8192;
  std::string p = Create("used.bin", size, false, kAttrUnpinned);
  std::string content = Pattern(size, 33);
  provider.Set(p, content);
  ASSERT_FALSE(Hydrate(p));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Through a handle that shares: the other program's descriptor is open.
    CfProtectedHandle h;
    ASSERT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_WRITE_ACCESS, h), kHrOk);
    EXPECT_EQ(CfDehydratePlaceholder(h, 0, -1, CF_DEHYDRATE_FLAG_NONE, false).error().Text(),
              "ErrorCfDehydratePlaceholder 0x80070187");
  }
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
  ::close(fd);
  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
  EXPECT_EQ(ReadAsAProgram(p).data, content);  // fetched again, never zeros
  EXPECT_EQ(provider.Seen().fetches.size(), 2u);
}

TEST_F(OnAccessFetch, ANewProcessGuardsTheTreeWhenItConnects) {
  std::string sub = Create("sub", 0, true);
  std::string p = Create("deep.bin", 6000, false, 0, sub);
  std::string content = Pattern(6000, 34);
  provider.Set(p, content);
  // What a new process sees: no connection, no marks.
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  standin::ResetForTesting();
  connected = false;
  Connect();
  EXPECT_EQ(ReadAsAProgram(p).data, content);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
}

// Without fanotify's pre-content events (here: an unprivileged process) a
// placeholder with data missing cannot be opened until it is hydrated.
TEST_F(StandIn, UnreadableUntilHydratedWithoutOnAccessFetch) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "checked by RefusingProgramsAsAnUnprivilegedUser in a child of another user";
  }
  auto mode = standin::OnAccessMode();
  if (mode.mode != standin::OnAccess::Refuse) GTEST_SKIP() << "programs wait for data here";
  const int64_t size = 10000;
  std::string p = Create("locked.bin", size);
  std::string content = Pattern(size, 35);
  provider.Set(p, content);
  EXPECT_EQ(Stat(p).st_mode & 07777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);
  auto info = Info(p);  // the stand-in still reads its state
  EXPECT_EQ(info.OnDiskDataSize, 0);
  EXPECT_EQ(info.FileIdentity, (Bytes{'/', 'h', 'o', 'm', 'e', '/', 'l', 'o', 'c', 'k', 'e', 'd',
                                      '.', 'b', 'i', 'n'}));
  EXPECT_EQ(*standin::GetAttributes(p), kAttrRecallOnDataAccess);

  ASSERT_FALSE(Hydrate(p));
  EXPECT_NE(Stat(p).st_mode & 0777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).data, content);

  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(Stat(p).st_mode & 07777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);

  // A new process finds it as it was.
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  standin::ResetForTesting();
  connected = false;
  Connect();
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(ReadAsAProgram(p).data, content);
}

// Root may use fanotify: the unprivileged case runs in a child switched to
// the user "nobody", which runs the test above.
TEST(StandInAsAnotherUser, RefusingProgramsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the check directly as this user";
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("VANTRY_CFAPI_TEST_DIR");  // may be closed to that user
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    char arg0[] = "standin_test";
    char filter[] = "--gtest_filter=StandIn.UnreadableUntilHydratedWithoutOnAccessFetch";
    char* argv[] = {arg0, filter, nullptr};
    ::fexecve(self, argv, environ);
    ::_exit(4);
  }
  ::close(self);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed as user nobody (output above)";
}

}  // namespace
}  // namespace cfapi::standin_test

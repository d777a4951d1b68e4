// The cloud-filter stand-in's opportunistic opens, checked against what
// Windows documents for CfOpenFileWithOplock
// (learn.microsoft.com/windows/win32/api/cfapi/nf-cfapi-cfopenfilewithoplock):
//  - CF_OPEN_FILE_FLAG_EXCLUSIVE opens share-none: it fails with
//    ERROR_SHARING_VIOLATION (0x80070020) while another handle, of this
//    program or another, is open for data;
//  - "a normal CreateFile call that opens for [data] will break the oplock
//    ... The oplock owner will get to finish and acknowledge": another
//    program's open goes on once no call uses the handle, and the handle is
//    closed for later calls (ERROR_OPLOCK_HANDLE_CLOSED, 0x80070323,
//    learn.microsoft.com/windows/win32/debug/system-error-codes--500-999-);
//  - a handle for placeholder queries (SYNCHRONIZE only) shares with it and
//    breaks nothing.
#include <future>

#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kExclusive = CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS;

TEST_F(StandIn, ExclusiveOpenIsASharingViolationForOthers) {
  std::string file = Create("locked.bin", 10);
  std::string folder = Create("locked-dir", 0, true);
  const auto X = CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS;
  struct Case {
    std::string path;
    CF_OPEN_FILE_FLAGS first, second;
    HRESULT want;
  } cases[] = {
      {file, X, X, kHrSharingViolation},
      {file, X, CF_OPEN_FILE_FLAG_NONE, kHrSharingViolation},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, X, kHrSharingViolation},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, kHrOk},
      {folder, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, kHrOk},
      {folder, CF_OPEN_FILE_FLAG_EXCLUSIVE, CF_OPEN_FILE_FLAG_WRITE_ACCESS,
       kHrSharingViolation},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.first) + "/" + std::to_string(c.second));
    CfProtectedHandle a, b;
    ASSERT_EQ(CfOpenFileWithOplock(c.path, c.first, a), kHrOk);
    EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), c.want);
    if (c.want != kHrOk) {
      EXPECT_TRUE(CfOpenFileWithOplockHResultToError(c.want).Is(ErrPermission()));
      a.Close();  // closing the first lets the second in
      EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), kHrOk);
    }
  }
  // A plain handle for queries does not count as sharing.
  CfProtectedHandle a;
  ASSERT_EQ(CfOpenFileWithOplock(file, X, a), kHrOk);
  EXPECT_TRUE(OpenFileForCfGetPlaceholderInfo(file).ok());
  CfProtectedHandle none;
  EXPECT_EQ(CfOpenFileWithOplock(root + "/missing", X, none), HRESULT(0x80070002));
}

TEST_F(StandIn, AnotherProgramHoldingTheFileOpenIsASharingViolation) {
  std::string p = Create("in-use.bin", 10);
  for (int mode : {O_RDONLY, O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(mode);
    int fd = ::open(p.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CfProtectedHandle h;
    EXPECT_EQ(CfOpenFileWithOplock(p, kExclusive, h), kHrSharingViolation);
    EXPECT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE, h), kHrSharingViolation);
    // Sharing handles do not mind.
    EXPECT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_WRITE_ACCESS, h), kHrOk);
    h.Close();
    ::close(fd);
    EXPECT_EQ(CfOpenFileWithOplock(p, kExclusive, h), kHrOk);
  }
}

TEST_F(StandIn, AnotherProgramsOpenBreaksTheExclusiveOpen) {
  std::string p = Create("wanted.bin", 10);
  CfProtectedHandle h;
  ASSERT_EQ(CfOpenFileWithOplock(p, kExclusive, h), kHrOk);
  ASSERT_TRUE(CfGetPlaceholderInfo(h).ok());
  // The other program's open goes on (the holder lets go at once)...
  auto opened =
      std::async(std::launch::async, [&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); });
  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  int fd = opened.get();
  ASSERT_GE(fd, 0);
  // ...and the holder finds its handle closed.
  EXPECT_EQ(CfGetPlaceholderInfo(h).error().Text(), "Error CfGetPlaceholderInfo 0x80070323");
  EXPECT_EQ(CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE).Text(),
            "Error CfSetInSyncState result 0x80070323");
  // It no longer keeps anyone out once the other program is done.
  ::close(fd);
  CfProtectedHandle again;
  EXPECT_EQ(CfOpenFileWithOplock(p, kExclusive, again), kHrOk);
}

TEST_F(StandIn, TheHolderFinishesItsCallBeforeABreakTakesEffect) {
  const int64_t size = 8192;
  std::string p = Create("busy.bin", size);
  std::string content = Pattern(size, 21);
  provider.mode = Provider::Mode::Silent;
  CfProtectedHandle h;
  ASSERT_EQ(CfOpenFileWithOplock(p, kExclusive, h), kHrOk);
  auto hydrating = std::async(std::launch::async, [&] {
    return CfHydratePlaceholder(h, 0, -1, CF_HYDRATE_FLAG_NONE, false).error();
  });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  std::atomic<bool> openDone{false};
  auto opened = std::async(std::launch::async, [&] {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    openDone = true;
    return fd;
  });
  EXPECT_FALSE(openDone);  // the hydration still uses the handle
  auto f = provider.Seen().fetches[0];
  CfOperationParametersTransferData td;
  td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), size);
  td.Length = size;
  ASSERT_FALSE(CfExecuteTransferData({f.key, f.transferKey, nullptr, nullptr, 0}, td));
  EXPECT_FALSE(hydrating.get());  // the call that held the handle completed
  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  int fd = opened.get();
  ASSERT_GE(fd, 0);
  std::string got(size_t(size), '\0');
  EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), size);
  EXPECT_EQ(got, content);
  ::close(fd);
  EXPECT_EQ(CfGetPlaceholderInfo(h).error().Text(), "Error CfGetPlaceholderInfo 0x80070323");
}

}  // namespace
}  // namespace cfapi::standin_test

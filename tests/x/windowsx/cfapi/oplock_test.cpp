// The cloud-filter stand-in's opportunistic opens, checked against what
// Windows documents for CfOpenFileWithOplock
// (learn.microsoft.com/windows/win32/api/cfapi/nf-cfapi-cfopenfilewithoplock):
//  - CF_OPEN_FILE_FLAG_EXCLUSIVE opens share-none: it fails with
//    ERROR_SHARING_VIOLATION (0x80070020) while another handle is open for
//    data, and other opens conflict with it;
//  - a handle for placeholder queries (SYNCHRONIZE only) shares with it.
#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

TEST_F(StandIn, ExclusiveOpenIsASharingViolationForOthers) {
  std::string file = Create("locked.bin", 10);
  std::string folder = Create("locked-dir", 0, true);
  const auto X = CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS;
  struct Case {
    std::string path;
    CF_OPEN_FILE_FLAGS first, second;
    HRESULT want;
  } cases[] = {
      {file, X, X, ERROR_SHARING_VIOLATION},
      {file, X, CF_OPEN_FILE_FLAG_NONE, ERROR_SHARING_VIOLATION},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, X, ERROR_SHARING_VIOLATION},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, S_OK},
      {folder, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, S_OK},
      {folder, CF_OPEN_FILE_FLAG_EXCLUSIVE, CF_OPEN_FILE_FLAG_WRITE_ACCESS,
       ERROR_SHARING_VIOLATION},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.first) + "/" + std::to_string(c.second));
    CfProtectedHandle a, b;
    ASSERT_EQ(CfOpenFileWithOplock(c.path, c.first, a), S_OK);
    EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), c.want);
    if (c.want != S_OK) {
      EXPECT_TRUE(CfOpenFileWithOplockHResultToError(c.want).Is(ErrPermission()));
      a.Close();  // closing the first lets the second in
      EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), S_OK);
    }
  }
  // A plain handle for queries does not count as sharing.
  CfProtectedHandle a;
  ASSERT_EQ(CfOpenFileWithOplock(file, X, a), S_OK);
  EXPECT_TRUE(OpenFileForCfGetPlaceholderInfo(file).ok());
  CfProtectedHandle none;
  EXPECT_EQ(CfOpenFileWithOplock(root + "/missing", X, none), HRESULT(0x80070002));
}

}  // namespace
}  // namespace cfapi::standin_test

#include "x/windowsx/shell32/shell32.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

namespace shell32 {
namespace {

namespace fs = std::filesystem;

class Shell32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell32_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ + "/f.txt";
    std::ofstream(file_) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, file_;
};

TEST_F(Shell32Test, ItemCreationFailuresCarryTheHResult) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ + "/missing", "Error SHCreateItemFromParsingName result 0x80070002"},
      {"relative/path", "Error SHCreateItemFromParsingName result 0x80070057"},
      {std::string("/a\0b", 4), "Error SHCreateItemFromParsingName result 0x80070057"},
  };
  for (auto& [path, want] : cases) {
    auto item = SHCreateShellItem2FromParsingName(path);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().Text(), want);
  }
}

TEST_F(Shell32Test, CommitStoresStatusAndProgressOnTheItem) {
  auto item = SHCreateShellItem2FromParsingName(file_).value();
  auto store = item.GetPropertyStore(GPS_READWRITE | GPS_VOLATILEPROPERTIESONLY).value();
  const uint64_t counts[] = {1ull << 40, 1ull << 41};
  auto progress = InitPropVariantFromUInt64Vector(counts).value();
  EXPECT_EQ(progress.vt, VT_VECTOR | VT_UI8);
  ASSERT_FALSE(store.SetValue(progress, pkey_StorageProviderTransferProgress));
  PropVariant st;
  st.vt = VT_UI4;
  st.ulVal = 4;
  ASSERT_FALSE(store.SetValue(st, pkey_SyncTransferStatus));
  EXPECT_EQ(ReadTransferStatus(file_).value(), std::nullopt);  // nothing before Commit
  ASSERT_FALSE(store.Commit());
  EXPECT_EQ(ReadTransferStatus(file_).value(), 4u);
  EXPECT_EQ(ReadTransferProgress(file_).value(), std::make_pair(counts[0], counts[1]));

  ASSERT_FALSE(PropvariantClear(progress));
  EXPECT_EQ(progress.vt, VT_EMPTY);
  ASSERT_FALSE(store.Release());
  ASSERT_FALSE(item.Release());
  EXPECT_EQ(item.Release().Text(), "BUG: release of IShellItem2 returned 0xffffffff\n");
  EXPECT_EQ(store.Release().Text(), "BUG: release of IPropertyStore returned 0xffffffff\n");
}

TEST_F(Shell32Test, CommitOnAVanishedItemFails) {
  auto item = SHCreateShellItem2FromParsingName(file_).value();
  auto store = item.GetPropertyStore(GPS_READWRITE).value();
  PropVariant st;
  st.vt = VT_UI4;
  ASSERT_FALSE(store.SetValue(st, pkey_SyncTransferStatus));
  fs::remove(file_);
  EXPECT_EQ(store.Commit().Text(), "Error Commit result 0x80070002");
}

TEST_F(Shell32Test, VariantsAndNotifications) {
  auto empty = InitPropVariantFromUInt64Vector({}).value();
  EXPECT_EQ(empty.cauh.cElems, 0u);
  EXPECT_EQ(empty.cauh.pElems, nullptr);
  ASSERT_FALSE(PropvariantClear(empty));

  PropVariant bad;
  bad.vt = 0x7fff;
  EXPECT_EQ(PropvariantClear(bad).Text(), "Error PropVarianClear result 0x80020008");
  auto store = SHCreateShellItem2FromParsingName(file_).value().GetPropertyStore(GPS_READWRITE).value();
  EXPECT_EQ(store.SetValue(bad, pkey_SyncTransferStatus).Text(), "Error SetValue result 0x80020008");

  std::vector<std::string> seen;
  SetChangeNotifyHook([&](uint32_t, uint32_t, const std::string& item) { seen.push_back(item); });
  const std::string ok = dir_, nul("a\0b", 3);
  EXPECT_FALSE(ShChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATH | SHCNF_FLUSHNOWAIT, &ok, nullptr));
  EXPECT_FALSE(ShChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATH, nullptr, nullptr));
  EXPECT_TRUE(ShChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATH, &nul, nullptr));
  SetChangeNotifyHook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{dir_, ""}));
}

}  // namespace
}  // namespace shell32

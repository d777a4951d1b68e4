#include "x/windowsx/registry/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;

template <class T>
T Take(errx::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

class HiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hive_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/sub/registry.json";
    reg_ = OpenHive(path_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Key> Root(RootKey r = RootKey::CurrentUser) { return Take(reg_->Root(r)); }
  std::unique_ptr<Key> Create(std::string_view p, uint32_t access = KEY_ALL_ACCESS) {
    return Take(Root()->CreateKey(p, access));
  }

  std::string dir_, path_;
  std::shared_ptr<Registry> reg_;
};

TEST_F(HiveTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  auto k = Create("Software\\Classes\\CLSID");
  ASSERT_FALSE(k->SetValue({"Flags", REG_DWORD, {}, 34}));
  ASSERT_FALSE(k->SetValue({"FLAGS", REG_DWORD, {}, 35}));  // same value

  auto again = Root()->OpenKey("SOFTWARE\\classes\\clsid", KEY_READ);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ReadValueNames(0).value(), std::vector<std::string>{"Flags"});
  EXPECT_EQ((*again)->GetValue("flags")->dword, 35u);
  EXPECT_EQ(Root()->ReadSubKeyNames(0).value(), std::vector<std::string>{"Software"});
  // Creating with another spelling opens the existing key.
  ASSERT_FALSE(Create("software\\CLASSES\\Other")->SetValue({"", REG_SZ, "x", 0}));
  auto classes = Root()->OpenKey("Software\\Classes", KEY_READ);
  EXPECT_EQ((*classes)->ReadSubKeyNames(0).value(), (std::vector<std::string>{"CLSID", "Other"}));
}

TEST_F(HiveTest, ValuesSurviveReopeningTheFileWithTheirTypes) {
  auto k = Create("A\\B");
  const std::vector<RegValue> want = {
      {"", REG_SZ, "Torvanel", 0},
      {"Icon", REG_EXPAND_SZ, "%systemroot%\\system32\\shell32.dll", 0},
      {"Attributes", REG_DWORD, {}, 0xF080004D},
      {"Unicode é", REG_SZ, "ü\\\"quoted\"", 0},
  };
  for (auto& v : want) ASSERT_FALSE(k->SetValue(v));

  auto other = OpenHive(path_);  // another process's view of the same file
  auto k2 = Take((*other->Root(RootKey::CurrentUser))->OpenKey("a\\b", KEY_READ));
  for (auto& v : want) EXPECT_EQ(k2->GetValue(v.name).value(), v) << v.name;
  EXPECT_TRUE(k2->GetValue("missing").error().Is(ErrFileNotFound()));
  // The roots are separate trees.
  EXPECT_TRUE((*reg_->Root(RootKey::LocalMachine))->OpenKey("A", KEY_READ).error().Is(ErrFileNotFound()));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HiveTest, AccessRightsOfTheHandleAreEnforced) {
  Create("K");
  auto ro = Take(Root()->OpenKey("K", KEY_READ));
  EXPECT_TRUE(ro->SetValue({"v", REG_SZ, "x", 0}).Is(ErrAccessDenied()));
  EXPECT_TRUE(ro->DeleteValue("v").Is(ErrAccessDenied()));
  auto setOnly = Take(Root()->OpenKey("K", KEY_SET_VALUE));
  EXPECT_FALSE(setOnly->SetValue({"v", REG_SZ, "x", 0}));
  EXPECT_TRUE(setOnly->GetValue("v").error().Is(ErrAccessDenied()));
  EXPECT_TRUE(setOnly->ReadSubKeyNames(0).error().Is(ErrAccessDenied()));
}

TEST_F(HiveTest, DeleteSemantics) {
  auto parent = Create("P\\Child\\Grand");
  auto p = Take(Root()->OpenKey("P", KEY_ALL_ACCESS));
  // A key with subkeys is refused; a missing one is "not found".
  EXPECT_TRUE(Root()->DeleteKey("P").Is(ErrAccessDenied()));
  EXPECT_TRUE(Root()->DeleteKey("Q").Is(ErrFileNotFound()));
  EXPECT_TRUE(p->DeleteValue("none").Is(ErrFileNotFound()));
  EXPECT_TRUE(Root()->DeleteKey("").Is(ErrAccessDenied()));  // a predefined root
  EXPECT_TRUE(Root()->OpenKey("a\\\\b", KEY_READ).error().Is(ErrInvalidParameter()));
  EXPECT_TRUE(Root()->OpenKey(std::string(256, 'x'), KEY_READ).error().Is(ErrInvalidParameter()));

  auto grand = Take(Root()->OpenKey("P\\Child\\Grand", KEY_ALL_ACCESS));
  ASSERT_FALSE(grand->DeleteKey(""));
  // A handle follows its key: after deletion it fails even when a key of
  // the same name is made again.
  EXPECT_TRUE(grand->SetValue({"v", REG_SZ, "x", 0}).Is(ErrKeyDeleted()));
  Create("P\\Child\\Grand");
  EXPECT_TRUE(grand->GetValue("v").error().Is(ErrKeyDeleted()));
}

TEST_F(HiveTest, EnsureHelpersCreateThePathAndOverwrite) {
  const std::vector<std::string> path = {"Software", "Classes", "CLSID", "{ID}", "Instance"};
  ASSERT_FALSE(ensureRegistryString(*reg_, RootKey::CurrentUser, path, KEY_ALL_ACCESS, "CLSID", "a"));
  ASSERT_FALSE(ensureRegistryString(*reg_, RootKey::CurrentUser, path, KEY_ALL_ACCESS, "CLSID", "b"));
  ASSERT_FALSE(ensureRegistryExpandString(*reg_, RootKey::CurrentUser, path, KEY_ALL_ACCESS, "", "%x%"));
  ASSERT_FALSE(ensureRegistryDWord(*reg_, RootKey::CurrentUser, path, KEY_ALL_ACCESS, "Attributes", 17));
  auto k = Take(Root()->OpenKey("Software\\Classes\\CLSID\\{ID}\\Instance", KEY_READ));
  EXPECT_EQ(k->GetValue("CLSID").value(), (RegValue{"CLSID", REG_SZ, "b", 0}));
  EXPECT_EQ(k->GetValue("").value(), (RegValue{"", REG_EXPAND_SZ, "%x%", 0}));
  EXPECT_EQ(k->GetValue("Attributes").value(), (RegValue{"Attributes", REG_DWORD, {}, 17}));
  // Without write access on the last key the value cannot be set.
  EXPECT_TRUE(ensureRegistryDWord(*reg_, RootKey::CurrentUser, path, KEY_READ, "x", 1).Is(ErrAccessDenied()));
}

TEST_F(HiveTest, RecursiveDeleteRemovesTheWholeTreeAndNothingElse) {
  for (auto p : {"Root\\A\\A1", "Root\\A\\A2\\Deep", "Root\\B", "Sibling"}) {
    ASSERT_FALSE(Create(p)->SetValue({"v", REG_SZ, p, 0}));
  }
  ASSERT_FALSE(Create("Root")->SetValue({"", REG_DWORD, {}, 1}));
  ASSERT_FALSE(deleteRegitryKeyRecursively(*reg_, RootKey::CurrentUser, "root"));
  EXPECT_TRUE(Root()->OpenKey("Root", KEY_READ).error().Is(ErrFileNotFound()));
  EXPECT_EQ(Root()->ReadSubKeyNames(0).value(), std::vector<std::string>{"Sibling"});
  EXPECT_TRUE(deleteRegitryKeyRecursively(*reg_, RootKey::CurrentUser, "Root").Is(ErrFileNotFound()));
}

TEST_F(HiveTest, ACorruptHiveIsReportedNotReplaced) {
  Create("K");
  { std::ofstream(path_) << "{ not json"; }
  auto k = Root()->OpenKey("K", KEY_READ);
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().Is(ErrBadDB()));
  EXPECT_TRUE(Root()->CreateKey("Z", KEY_ALL_ACCESS).error().Is(ErrBadDB()));
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{ not json");
}

// A home whose name is Latin-1 makes account paths that are not UTF-8; the
// hive keeps such names and texts byte for byte (writing them as JSON used
// to throw through the whole process).
TEST_F(HiveTest, NamesAndTextsThatAreNotUTF8ReadBackUnchanged) {
  const std::string target = "/home/caf\xe9/Torvanel-Vantry/x";
  const std::string keyName = "caf\xe9\xff";
  ASSERT_FALSE(ensureRegistryExpandString(*reg_, RootKey::CurrentUser, {"Software", keyName},
                                          KEY_ALL_ACCESS, "TargetFolderPath", target));
  ASSERT_FALSE(ensureRegistryString(*reg_, RootKey::CurrentUser, {"Software", keyName}, KEY_ALL_ACCESS,
                                    "S-1-22-1-\xe9", "plain"));

  auto other = OpenHive(path_);
  auto k = Take((*other->Root(RootKey::CurrentUser))->OpenKey("Software\\" + keyName, KEY_READ));
  EXPECT_EQ(k->GetValue("TargetFolderPath").value(), (RegValue{"TargetFolderPath", REG_EXPAND_SZ, target, 0}));
  EXPECT_EQ(k->ReadValueNames(0).value(), (std::vector<std::string>{"TargetFolderPath", "S-1-22-1-\xe9"}));
  EXPECT_EQ(Take(Root()->OpenKey("Software", KEY_READ))->ReadSubKeyNames(0).value(),
            std::vector<std::string>{keyName});
  ASSERT_FALSE(deleteRegitryKeyRecursively(*reg_, RootKey::CurrentUser, "Software\\" + keyName));
}

std::string Path(size_t levels) {
  std::string p = "k";
  for (size_t i = 1; i < levels; ++i) p += "\\k";
  return p;
}

// Windows keeps a key at most 512 levels below its root.
TEST_F(HiveTest, KeysDeeperThan512LevelsAreRefused) {
  auto deepest = Take(Root()->CreateKey(Path(512), KEY_ALL_ACCESS));
  ASSERT_FALSE(deepest->SetValue({"v", REG_DWORD, {}, 512}));
  EXPECT_TRUE(deepest->CreateKey("k", KEY_ALL_ACCESS).error().Is(ErrInvalidParameter()));
  EXPECT_TRUE(Root()->CreateKey(Path(4500), KEY_ALL_ACCESS).error().Is(ErrInvalidParameter()));
  EXPECT_TRUE(Root()->OpenKey(Path(513), KEY_READ).error().Is(ErrFileNotFound()));
  EXPECT_TRUE(deepest->ReadSubKeyNames(0).value().empty()) << "a refused path leaves nothing behind";
  // The deepest key reads back from the file.
  auto other = OpenHive(path_);
  auto again = Take((*other->Root(RootKey::CurrentUser))->OpenKey(Path(512), KEY_READ));
  EXPECT_EQ(again->GetValue("v")->dword, 512u);
}

// A hive file of `levels` nested keys under HKCU.
std::string DeepHive(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += R"({"id":)" + std::to_string(i + 3) + R"(,"name":"k","values":[],"keys":[)";
    close += "]}";
  }
  return R"({"next_id":1000000,"HKEY_LOCAL_MACHINE":{"id":1,"name":"HKEY_LOCAL_MACHINE","values":[],"keys":[]},)"
         R"("HKEY_CURRENT_USER":{"id":2,"name":"HKEY_CURRENT_USER","values":[],"keys":[)" +
         open + close + "]}}";
}

TEST_F(HiveTest, ADamagedHiveIsRefusedWithoutWalkingIt) {
  Create("K");
  for (size_t levels : {size_t{513}, size_t{7800}, size_t{100000}}) {
    { std::ofstream(path_) << DeepHive(levels); }
    auto k = Root()->OpenKey("k", KEY_READ);
    ASSERT_FALSE(k.ok()) << levels;
    EXPECT_TRUE(k.error().Is(ErrBadDB())) << levels;
  }
  { std::ofstream(path_) << DeepHive(512); }
  EXPECT_TRUE(Root()->OpenKey(Path(512), KEY_READ).ok());
}

}  // namespace
}  // namespace windowsx

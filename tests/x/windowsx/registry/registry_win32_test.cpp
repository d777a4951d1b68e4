// The Win32 registry behind the same classes as the hive stand-in, and the
// sync-root entries written through it.
#include "x/windowsx/registry/registry.h"

#include <gtest/gtest.h>

#include "x/windowsx/sys/sys.h"
#include "x/windowsx/syncroot/syncroot.h"
#include "x/windowsx/support/wine.h"

namespace windowsx {
namespace {

template <class T>
T Take(errx::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

// Every test works below its own key of HKCU\Software and removes it.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = "Software\\" + wintest::Unique("VantryTest-"); }
  void TearDown() override { (void)deleteRegitryKeyRecursively(SystemRegistry(), RootKey::CurrentUser, base_); }

  std::unique_ptr<Key> Root() { return Take(SystemRegistry().Root(RootKey::CurrentUser)); }
  std::vector<std::string> Path(std::initializer_list<std::string> more) {
    std::vector<std::string> p = {"Software", base_.substr(9)};
    p.insert(p.end(), more);
    return p;
  }

  std::string base_;
};

TEST_F(Win32RegistryTest, EnsureWritesEachTypeThroughCreatedKeys) {
  Registry& reg = SystemRegistry();
  ASSERT_FALSE(ensureRegistryString(reg, RootKey::CurrentUser, Path({"A", "B"}), KEY_ALL_ACCESS, "Name", "Torvanel"));
  ASSERT_FALSE(ensureRegistryExpandString(reg, RootKey::CurrentUser, Path({"A", "B"}), KEY_ALL_ACCESS, "",
                                          "%systemroot%\\system32\\shell32.dll"));
  ASSERT_FALSE(ensureRegistryDWord(reg, RootKey::CurrentUser, Path({"A"}), KEY_ALL_ACCESS, "Flags", 0xF080004D));
  // Written again: the value is replaced, not repeated.
  ASSERT_FALSE(ensureRegistryString(reg, RootKey::CurrentUser, Path({"A", "B"}), KEY_ALL_ACCESS, "Name", "Ünïcødé ✓"));

  auto b = Take(Root()->OpenKey(base_ + "\\A\\B", KEY_READ));
  RegValue name = Take(b->GetValue("NAME"));  // names compare without case
  EXPECT_EQ(name.type, RegType::REG_SZ);
  EXPECT_EQ(name.text, "Ünïcødé ✓");
  RegValue def = Take(b->GetValue(""));
  EXPECT_EQ(def.type, RegType::REG_EXPAND_SZ);
  EXPECT_EQ(def.text, "%systemroot%\\system32\\shell32.dll");
  EXPECT_EQ(Take(b->ReadValueNames(1000)).size(), 2u);

  auto a = Take(Root()->OpenKey(base_ + "\\A", KEY_READ));
  RegValue flags = Take(a->GetValue("Flags"));
  EXPECT_EQ(flags.type, RegType::REG_DWORD);
  EXPECT_EQ(flags.dword, 0xF080004Du);
  EXPECT_EQ(Take(a->ReadSubKeyNames(1000)), std::vector<std::string>{"B"});
}

TEST_F(Win32RegistryTest, MissingKeysAndValuesAreFileNotFound) {
  auto open = Root()->OpenKey(base_ + "\\Nope", KEY_READ);
  ASSERT_FALSE(open.ok());
  EXPECT_TRUE(open.error().Is(ErrFileNotFound())) << open.error().Text();

  auto key = Take(Root()->CreateKey(base_, KEY_ALL_ACCESS));
  auto v = key->GetValue("absent");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrFileNotFound())) << v.error().Text();
  EXPECT_TRUE(key->DeleteValue("absent").Is(ErrFileNotFound()));
  EXPECT_TRUE(deleteRegitryKeyRecursively(SystemRegistry(), RootKey::CurrentUser, base_ + "\\Nope")
                  .Is(ErrFileNotFound()));
}

TEST_F(Win32RegistryTest, ReadOnlyKeyRefusesWrites) {
  (void)Take(Root()->CreateKey(base_, KEY_ALL_ACCESS));
  auto ro = Take(Root()->OpenKey(base_, KEY_READ));
  auto err = ro->SetValue(RegValue{"x", RegType::REG_DWORD, {}, 1});
  EXPECT_TRUE(err.Is(ErrAccessDenied())) << err.Text();
}

TEST_F(Win32RegistryTest, DeleteRegistryKeyRemovesTheWholeTree) {
  Registry& reg = SystemRegistry();
  for (auto p : {Path({"T", "x"}), Path({"T", "y", "z"}), Path({"T"})}) {
    ASSERT_FALSE(ensureRegistryDWord(reg, RootKey::CurrentUser, p, KEY_ALL_ACCESS, "v", 1));
  }
  // A key with subkeys is not deleted by itself.
  auto t = Take(Root()->OpenKey(base_ + "\\T", KEY_ALL_ACCESS));
  EXPECT_TRUE(t->DeleteKey("").Is(ErrAccessDenied()));

  ASSERT_FALSE(deleteRegitryKeyRecursively(reg, RootKey::CurrentUser, base_ + "\\T"));
  auto gone = Root()->OpenKey(base_ + "\\T", KEY_READ);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrFileNotFound()));
}

TEST(Win32CloudProviderTest, CreateTwiceThenDeleteLeavesNothing) {
  const std::string id = "0c3e4a5b-6d7e-4f80-9a1b-2c3d4e5f6a7b";
  const std::string up = "0C3E4A5B-6D7E-4F80-9A1B-2C3D4E5F6A7B";
  ASSERT_FALSE(CreateUserCloudProvider(id, "C:\\Users\\me\\Torvanel-Vantry\\" + id));
  ASSERT_FALSE(CreateUserCloudProvider(id, "C:\\Users\\me\\Torvanel-Vantry\\" + id));

  auto sid = Take(CurrentUserSID());
  Registry& reg = SystemRegistry();
  auto hklm = Take(reg.Root(RootKey::LocalMachine));
  auto k1 = Take(hklm->OpenKey("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\" +
                                   SyncRootID(sid, up),
                               KEY_READ));
  EXPECT_EQ(Take(k1->GetValue("Flags")).dword, 34u);
  auto roots = Take(k1->OpenKey("UserSyncRoots", KEY_READ));
  EXPECT_EQ(Take(roots->GetValue(sid)).text, "C:\\Users\\me\\Torvanel-Vantry\\" + id);
  auto hkcu = Take(reg.Root(RootKey::CurrentUser));
  auto clsid = Take(hkcu->OpenKey("Software\\Classes\\CLSID\\{" + up + "}", KEY_READ));
  EXPECT_EQ(Take(clsid->ReadValueNames(1000)).size(), 3u);
  auto bag = Take(clsid->OpenKey("Instance\\InitPropertyBag", KEY_READ));
  EXPECT_EQ(Take(bag->GetValue("TargetFolderPath")).type, RegType::REG_EXPAND_SZ);

  EXPECT_TRUE(DeleteUserCloudProvider(id).empty());
  EXPECT_FALSE(hkcu->OpenKey("Software\\Classes\\CLSID\\{" + up + "}", KEY_READ).ok());
  auto panel = Take(hkcu->OpenKey(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel", KEY_READ));
  EXPECT_FALSE(panel->GetValue("{" + up + "}").ok());
  // Already gone: nothing to report.
  EXPECT_TRUE(DeleteUserCloudProvider(id).empty());
}

}  // namespace
}  // namespace windowsx

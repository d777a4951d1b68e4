// The cloud-filter stand-in's renames, checked against what Windows documents
// for the rename callbacks
// (learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_callback_rename_flags):
//  - a move of a placeholder inside a connected root asks the notify-rename
//    callback first (SOURCE_IN_SCOPE, TARGET_IN_SCOPE, IS_DIRECTORY), then
//    reports the rename-completion with the source path;
//  - a refusal (STATUS_ACCESS_DENIED) leaves the item where it was;
//  - ordinary items move without callbacks.
#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

namespace fs = std::filesystem;

TEST_F(StandIn, MovesInsideTheRootGoThroughTheRenameCallbacks) {
  std::string a = Create("a.txt", 5);
  std::string sub = Create("sub", 0, true);
  std::string b = sub + "/b.txt";
  ASSERT_FALSE(standin::Move(a, b));
  ASSERT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(a));
  auto renames = provider.Seen().renames;
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].source, a);
  EXPECT_EQ(renames[0].target, b);
  EXPECT_EQ(renames[0].flags, uint32_t(CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE |
                                       CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE));
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 1; }));
  auto done = provider.Seen().completions;
  EXPECT_EQ(done[0].source, a);  // SourcePath
  EXPECT_EQ(done[0].target, b);  // NormalizedPath: where it is now
  // The placeholder keeps its state where it went.
  EXPECT_EQ(Info(b).FileIdentity, (Bytes{'/', 'h', 'o', 'm', 'e', '/', 'a', '.', 't', 'x', 't'}));

  // A folder moved out of the root: only the source is in scope.
  std::string out = dir + "/out";
  ASSERT_FALSE(standin::Move(sub, out));
  renames = provider.Seen().renames;
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].flags, uint32_t(CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY |
                                       CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE));
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 2; }));
}

TEST_F(StandIn, RefusedMoveLeavesTheItemInPlace) {
  std::string a = Create("keep.txt", 5);
  provider.renameAnswer = STATUS_ACCESS_DENIED;
  auto err = standin::Move(a, root + "/moved.txt");
  EXPECT_TRUE(err.Is(ErrPermission())) << err.Text();
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(root + "/moved.txt"));
  EXPECT_EQ(provider.Seen().renames.size(), 1u);
  EXPECT_EQ(provider.Seen().completions.size(), 0u);
  // A name the provider cannot be told (not UTF-8) is not moved either.
  EXPECT_TRUE(standin::Move(a, root + "/bad\xff").Is(ErrInvalidText()));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(provider.Seen().renames.size(), 1u);
}

TEST_F(StandIn, OrdinaryItemsMoveWithoutCallbacks) {
  std::string a = root + "/new.txt";
  std::ofstream(a) << "x";
  ASSERT_FALSE(standin::Move(a, root + "/renamed.txt"));
  EXPECT_TRUE(fs::exists(root + "/renamed.txt"));
  EXPECT_TRUE(provider.Seen().renames.empty());
  EXPECT_TRUE(standin::Move(root + "/absent", root + "/x").Is(ErrNotExist()));
  // A move never replaces what is at the target.
  std::string other = Create("other.txt", 3);
  EXPECT_TRUE(standin::Move(other, root + "/renamed.txt"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(ReadAll(root + "/renamed.txt"), "x");
  EXPECT_TRUE(provider.Seen().renames.empty());
}

}  // namespace
}  // namespace cfapi::standin_test

// The cloud-filter stand-in's renames, checked against what Windows documents
// for the rename callbacks
// (learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_callback_rename_flags):
//  - a rename or move of a placeholder inside a connected root, by any
//    program, asks the notify-rename callback (SOURCE_IN_SCOPE,
//    TARGET_IN_SCOPE, IS_DIRECTORY), then reports the rename-completion with
//    the source path; Linux renames first and asks after, so a refusal
//    (STATUS_ACCESS_DENIED) puts the item back where it was;
//  - ordinary items (not placeholders) raise no callback;
//  - the stand-in's Move asks first, as the platform does, and is reported
//    once.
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
  provider.renameAnswer = kStatusAccessDenied;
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

// Waits (bounded) until `pred` holds for something the callbacks do not show.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST_F(StandIn, RenamesByAnyProgramRaiseTheRenameCallbacks) {
  std::string a = Create("a.txt", 5);
  std::string sub = Create("sub", 0, true);
  std::string other = Create("other", 0, true);
  constexpr uint32_t kInScope =
      CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  struct Step {
    std::string from, to;
    uint32_t flags;
  } steps[] = {
      {a, root + "/b.txt", kInScope},                                          // in place
      {root + "/b.txt", sub + "/b.txt", kInScope},                             // into a folder
      {sub, other + "/sub", kInScope | CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY},  // a folder
      {other + "/sub/b.txt", other + "/sub/c.txt", kInScope},  // inside the moved folder
  };
  size_t n = 0;
  for (auto& st : steps) {
    SCOPED_TRACE(st.from + " -> " + st.to);
    ASSERT_EQ(::rename(st.from.c_str(), st.to.c_str()), 0);
    ++n;
    ASSERT_TRUE(provider.WaitUntil([&](auto& c) { return c.completions.size() == n; }));
    auto seen = provider.Seen();
    ASSERT_EQ(seen.renames.size(), n);
    EXPECT_EQ(seen.renames.back().source, st.from);
    EXPECT_EQ(seen.renames.back().target, st.to);
    EXPECT_EQ(seen.renames.back().flags, st.flags);
    EXPECT_EQ(seen.completions.back().source, st.from);  // SourcePath
    EXPECT_EQ(seen.completions.back().target, st.to);    // where it is now
    EXPECT_TRUE(fs::exists(st.to));
  }
}

TEST_F(StandIn, ARefusedRenameIsUndone) {
  std::string a = Create("keep.txt", 5);
  std::string moved = root + "/moved.txt";
  provider.renameAnswer = kStatusAccessDenied;
  ASSERT_EQ(::rename(a.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.renames.size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return fs::exists(a) && !fs::exists(moved); }));
  // The undoing is no rename of its own; nothing completed.
  provider.renameAnswer = kStatusSuccess;
  std::string marker = Create("marker", 1);
  ASSERT_EQ(::rename(marker.c_str(), (marker + "2").c_str()), 0);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 1; }));
  auto seen = provider.Seen();
  EXPECT_EQ(seen.renames.size(), 2u);
  EXPECT_EQ(seen.completions[0].source, marker);
}

TEST_F(StandIn, OnlyPlaceholdersRaiseRenameCallbacksAndMovesAreReportedOnce) {
  std::string plain = root + "/plain.txt";
  std::ofstream(plain) << "x";
  ASSERT_EQ(::rename(plain.c_str(), (plain + ".old").c_str()), 0);
  fs::create_directory(root + "/plain-dir");
  ASSERT_EQ(::rename((root + "/plain-dir").c_str(), (root + "/plain-dir2").c_str()), 0);
  std::string p = Create("placeholder", 1);
  ASSERT_FALSE(standin::Move(p, p + "2"));  // asks before, once
  std::string marker = Create("marker", 1);
  ASSERT_EQ(::rename(marker.c_str(), (marker + "2").c_str()), 0);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 2; }));
  auto seen = provider.Seen();
  ASSERT_EQ(seen.renames.size(), 2u);
  EXPECT_EQ(seen.renames[0].source, p);
  EXPECT_EQ(seen.renames[1].source, marker);
}

}  // namespace
}  // namespace cfapi::standin_test

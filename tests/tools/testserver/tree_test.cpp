// The service's own tree, without the network.
#include "testserver/tree.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace testserver {
namespace {

TEST(TreePaths, OnlySafeElementsPass) {
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"/", std::vector<std::string>{}},
      {"", std::vector<std::string>{}},
      {"/home//a b/c.txt/", std::vector<std::string>{"home", "a b", "c.txt"}},
      {"/home/../etc", std::nullopt},
      {"/home/./x", std::nullopt},
      {"/home/a\\b", std::nullopt},
      {std::string("/home/a\0b", 9), std::nullopt},
      {"/home/tab\there", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
}

TEST(TreeTimes, ParseAndFormatRoundTrip) {
  struct Case {
    std::string in;
    std::optional<std::string> utc;
  } cases[] = {
      {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07.5+02:00", "2026-03-04T03:06:07.5Z"},
      {"2026-03-04T05:06:07.123456789-01:30", "2026-03-04T06:36:07.123456789Z"},
      {"2026-03-04 05:06:07Z", "2026-03-04T05:06:07Z"},
      {"2026-03-04T05:06:07", std::nullopt},
      {"2026-03-04T05:06:07.Z", std::nullopt},
      {"yesterday", std::nullopt},
      // Beyond 64-bit nanoseconds: refused, not wrapped around.
      {"2262-01-01T00:00:00Z", "2262-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
  };
  for (auto& c : cases) {
    auto ns = ParseTime(c.in);
    EXPECT_EQ(ns.has_value(), c.utc.has_value()) << c.in;
    if (ns && c.utc) {
      EXPECT_EQ(FormatTime(*ns), *c.utc) << c.in;
    }
  }
}

class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tree-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    tree = std::make_unique<Tree>(dir.string(), "me", std::make_shared<std::atomic<uint64_t>>(0));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Status Put(const std::vector<std::string>& p, const std::string& content, bool create = true) {
    Blob b;
    b.data = std::make_shared<const std::string>(content);
    b.size = content.size();
    return tree->PutFile(p, b, std::nullopt, create);
  }
  std::filesystem::path dir;
  std::unique_ptr<Tree> tree;
};

TEST_F(TreeFixture, SaveAndLoadKeepEverything) {
  ASSERT_TRUE(tree->MakeFolder({"home", "d"}).ok());
  ASSERT_TRUE(Put({"home", "d", "f"}, std::string("\0bin\xff", 5)).ok());
  std::string id = tree->AddShare("S.pdf", false, true, "o", nullptr);
  ASSERT_TRUE(tree->Move({"home", "d", "f"}, "/trash", "").ok());
  auto saved = tree->Save();
  Tree other(dir.string(), "me", std::make_shared<std::atomic<uint64_t>>(0));
  ASSERT_TRUE(other.Load(saved));
  EXPECT_EQ(other.Save(), saved);
  auto f = other.Stat({"trash", "f"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->old_path, "/home/d/f");
  EXPECT_EQ(f->size, 5u);
  EXPECT_TRUE(other.Stat({"shares", id}));
  // A saved name that is not a single safe element is refused.
  saved["children"][0]["name"] = "..";
  EXPECT_FALSE(other.Load(saved));
}

TEST_F(TreeFixture, ChangeTimesAreStrictlyIncreasing) {
  ASSERT_TRUE(tree->MakeFolder({"home", "a"}).ok());
  int64_t last = tree->Stat({})->sync_ns;
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(Put({"home", "a", "f" + std::to_string(i)}, "x").ok());
    int64_t now = tree->Stat({})->sync_ns;
    EXPECT_GE(now - last, 1000000) << i;
    last = now;
  }
}

}  // namespace
}  // namespace testserver

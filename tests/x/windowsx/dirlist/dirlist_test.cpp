// Folder listings as a walk reads them, on either side (this test also runs
// under Wine): kinds, sizes and write times from the listing itself, and
// what is absent failing as not found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "x/windowsx/dirlist/dirlist.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirList : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vantry-dirlist-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "five.txt", std::ios::binary) << "12345";
    std::ofstream(dir / "empty", std::ios::binary);
    std::ofstream(dir / u8"été 日本.txt", std::ios::binary) << "x";
    fs::last_write_time(dir / "five.txt", fs::last_write_time(dir / "five.txt") - 24h);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string P(const fs::path& p) const { return p.string(); }

  fs::path dir;
};

TEST_F(DirList, ListsEveryEntryWithItsFacts) {
  auto got = ReadDir(P(dir));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::map<std::string, DirEntry> by;
  for (auto& e : *got) {
    EXPECT_FALSE(e.err) << e.name << ": " << e.err.Text();
    by[e.name] = e;
  }
  ASSERT_EQ(by.size(), 4u) << "no . or ..";
  EXPECT_EQ(by["sub"].kind, DirEntry::Dir);
  EXPECT_EQ(by["five.txt"].kind, DirEntry::File);
  EXPECT_EQ(by["five.txt"].size, 5u);
  EXPECT_EQ(by["empty"].size, 0u);
  ASSERT_EQ(by.count(reinterpret_cast<const char*>(u8"été 日本.txt")), 1u) << "names in UTF-8";

  // The listing's write time is the file's.
  auto want = std::chrono::file_clock::to_sys(fs::last_write_time(dir / "five.txt"));
  auto diff = by["five.txt"].modified - want;
  EXPECT_LT(std::chrono::abs(diff), 1ms);

  auto one = StatEntry(P(dir / "five.txt"));
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->kind, DirEntry::File);
  EXPECT_EQ(one->size, 5u);
  EXPECT_EQ(one->modified, by["five.txt"].modified);
  auto folder = StatEntry(P(dir / "sub"));
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  EXPECT_EQ(folder->kind, DirEntry::Dir);

  // Attributes as Windows lists them; no reparse point, so no tag.
  constexpr uint32_t kDirectory = 0x10, kReparsePoint = 0x400;
  for (const DirEntry& e : {by["sub"], by["five.txt"], *one, *folder}) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(e.attributes, 0u);
    EXPECT_EQ(bool(e.attributes & kDirectory), e.kind == DirEntry::Dir);
    EXPECT_EQ(e.attributes & kReparsePoint, 0u);
    EXPECT_EQ(e.reparseTag, 0u);
  }
}

TEST_F(DirList, WhatIsNotAFolderIsNotFound) {
  for (const fs::path& p : {dir / "missing", dir / "missing" / "deeper", dir / "five.txt"}) {
    SCOPED_TRACE(P(p));
    auto got = ReadDir(P(p));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrFileNotFound())) << got.error().Text();
  }
  auto gone = StatEntry(P(dir / "missing"));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrFileNotFound())) << gone.error().Text();
}

}  // namespace
}  // namespace windowsx

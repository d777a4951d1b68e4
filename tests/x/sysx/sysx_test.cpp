#include <gtest/gtest.h>

#include "x/sysx/sysx.h"

#include <filesystem>

namespace sysx {
namespace {

std::string Hex(const std::array<uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// FIPS 180-4's examples, through OpenSSL here and BCrypt under Wine.
TEST(SHA256, KnownDigests) {
  EXPECT_EQ(Hex(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(SHA256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Replacing a file: the whole new text, and no temporary file left beside
// it; a link at the name is refused and its target left alone.
TEST(WriteFileReplacing, ReplacesWholeAndRefusesLinks) {
  std::string dir = ::testing::TempDir() + "/sysx-replace-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::remove_all(Path(dir));
  std::filesystem::create_directories(Path(dir));
  const std::string path = dir + "/settings.json";
  auto read = [](const std::string& p) {
    auto f = File::Open(p, File::ForRead);
    if (!f) return std::string("<") + f.error().Text() + ">";
    std::string out(4096, '\0');
    auto n = f->Read(out.data(), out.size());
    out.resize(n ? *n : 0);
    return out;
  };
  auto entries = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(Path(dir))) n += e.path().filename() != "target";
    return n;
  };
  ASSERT_FALSE(WriteFileReplacing(path, "a longer first text", 0600));
  ASSERT_FALSE(WriteFileReplacing(path, "short", 0600));
  EXPECT_EQ(read(path), "short");
  EXPECT_EQ(entries(), 1u);
  EXPECT_FALSE(IsLink(path).value());
  EXPECT_FALSE(IsLink(dir + "/missing").value());

  // An exclusive create refuses any existing name.
  EXPECT_FALSE(File::Open(path, File::ForWrite | File::Create | File::Exclusive));
  EXPECT_EQ(read(path), "short");

#ifndef _WIN32
  ASSERT_FALSE(RemoveFile(path));
  const std::string target = dir + "/target";
  ASSERT_FALSE(WriteFileReplacing(target, "precious", 0600));
  std::filesystem::create_symlink(Path(target), Path(path));
  EXPECT_TRUE(IsLink(path).value());
  auto err = WriteFileReplacing(path, "stolen", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("link"), std::string::npos) << err.Text();
  EXPECT_EQ(read(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(Path(path)));
  EXPECT_EQ(entries(), 1u) << "the temporary file is removed";
  // Exclusive creation does not follow a link either.
  ASSERT_FALSE(RemoveFile(target));
  EXPECT_FALSE(File::Open(path, File::ForWrite | File::Create | File::Exclusive));
  EXPECT_FALSE(std::filesystem::exists(Path(target)));
#endif
  std::filesystem::remove_all(Path(dir));
}

}  // namespace
}  // namespace sysx

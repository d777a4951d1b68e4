#include "x/encx/encx.h"

#include <gtest/gtest.h>

namespace encx {
namespace {

TEST(Base64URL, EncodeDecodeTable) {
  struct Case {
    std::string bytes, padded, bare;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xfe", 3), "-__-", "-__-"},
      {std::string(16, '\0'), "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.bytes, true), c.padded);
    EXPECT_EQ(Base64URLEncode(c.bytes, false), c.bare);
    for (const auto& text : {c.padded, c.bare}) {
      auto d = Base64URLDecode(text);
      ASSERT_TRUE(d.ok()) << text;
      EXPECT_EQ(*d, c.bytes);
    }
  }
  // The standard alphabet is read too.
  EXPECT_EQ(*Base64URLDecode("+//+"), std::string("\xfb\xff\xfe", 3));
}

TEST(Base64URL, RejectsBadText) {
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zm 9v", "Zm=9v"}) {
    auto d = Base64URLDecode(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().Text(), "illegal base64 data");
  }
}

TEST(JWT, Segments) {
  auto s = JWTSegments("a.b.c");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[0], "a");
  EXPECT_EQ((*s)[1], "b");
  EXPECT_EQ((*s)[2], "c");
  EXPECT_TRUE(JWTSegments("..").ok());
  for (const char* bad : {"", "a", "a.b", "a.b.c.d"}) {
    auto r = JWTSegments(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "token contains an invalid number of segments");
  }
}

}  // namespace
}  // namespace encx

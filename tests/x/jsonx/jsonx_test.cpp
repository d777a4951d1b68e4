#include <gtest/gtest.h>

#include "x/jsonx/jsonx.h"

namespace jsonx {
namespace {

std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Parse, NestingBeyondTheBoundIsRefusedWithoutWalkingIt) {
  EXPECT_TRUE(Parse(Nested(kMaxDepth)));
  struct Case {
    std::string text;
    size_t max;
  } cases[] = {
      {Nested(kMaxDepth + 1), kMaxDepth},
      {Nested(200000), kMaxDepth},  // a stack overflow if anything recursed over it
      {R"({"access_token":"a","x":)" + Nested(5000) + "}", kMaxDepth},
      {R"({"a":{"b":{"c":1}}})", 2},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text, c.max);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().Text(), std::string(kTooDeep) + " " + std::to_string(c.max) + " levels");
  }
  auto ordered = Parse<nlohmann::ordered_json>(R"({"b":1,"a":[2]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":[2]})");
}

// The parser's own message quotes what it last read; ours says only where
// and what kind of damage.
TEST(Parse, ErrorsNeverQuoteTheDocument) {
  const std::string secret = "rt-9f8e7d6c5b4a";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"refresh_token":")" + secret, "malformed JSON at byte 34: invalid string: missing closing quote"},
      {R"({"refresh_token":)" + secret + "}", "malformed JSON at byte 18: invalid literal"},
      {R"({"refresh_token":")" + secret + "\x01\"}",
       "malformed JSON at byte 34: invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
      {R"({"refresh_token":")" + secret + "\xff\"}", "malformed JSON at byte 34: invalid string: ill-formed UTF-8 byte"},
      {R"({"a":1} )" + secret, "malformed JSON at byte 9: invalid literal"},
      {R"({"a":1}})", "malformed JSON at byte 8: unexpected '}'; expected end of input"},
      {"[1e999999]", "malformed JSON at byte 9: number out of range"},
      {"", "malformed JSON at byte 1: unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
  }
}

TEST(Parse, NotStrictReadsTheFirstValueOnly) {
  auto r = Parse(R"({"a":true}
{"a":fal)", kMaxDepth, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["a"], true);
  EXPECT_FALSE(Parse(R"({"a":true} {})"));
}

// A handler that stops at the first string.
struct StopAtString : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return false; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { ++opened; return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { ++opened; return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    ADD_FAILURE() << "the bound keeps syntax errors to itself";
    return false;
  }
  int opened = 0;
};

TEST(SaxParse, TheHandlerSeesEventsWithinTheBound) {
  StopAtString h;
  EXPECT_FALSE(SaxParse(R"({"a":[1,2,{}]})", h));
  EXPECT_EQ(h.opened, 3);
  auto err = SaxParse(R"([1,"x"])", h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "JSON reading stopped");
  EXPECT_EQ(SaxParse("[[[1]]]", h, 2).Text(), "JSON nested deeper than 2 levels");
  EXPECT_EQ(SaxParse("[1,", h).Text().rfind("malformed JSON at byte", 0), 0u);
}

}  // namespace
}  // namespace jsonx

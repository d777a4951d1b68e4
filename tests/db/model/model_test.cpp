/*
 * Checks the model layer's text helpers against literal inputs: RFC 3339 time parsing and
 * formatting, the JSON encoding and decoding of FileSystemItem, UTF-8 validation and UUID text.
 * Each test either compares a result with an expected literal or encodes a value, decodes it again
 * and requires an equal value. The JSON tests also pin the key order of the encoder's output and
 * check which malformed records the decoder must refuse.
 */
#include "db/model/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using dbtools::FormatRFC3339;
using dbtools::ParseRFC3339;

// A null utc means the parser must refuse the input. Otherwise, formatting the parsed time in UTC
// must give utc exactly. So ".120" comes back as ".12", "09:15:57.5+01:00" comes back as
// "08:15:57.5Z", and a space is accepted in place of the T.
TEST(RFC3339, FormatAndParse) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: invalid
  };
  Case cases[] = {
      {"2026-12-16T08:15:57Z", "2026-12-16T08:15:57Z"},
      {"2026-12-16T08:15:57.120Z", "2026-12-16T08:15:57.12Z"},
      {"2026-12-16T08:15:57.123456789Z", "2026-12-16T08:15:57.123456789Z"},
      {"2026-12-16T09:15:57.5+01:00", "2026-12-16T08:15:57.5Z"},
      {"2026-12-16T03:45:57-04:30", "2026-12-16T08:15:57Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-16 08:15:57Z", "2026-12-16T08:15:57Z"},
      {"2026-12-16T08:15:57", nullptr},
      {"2026-13-16T08:15:57Z", nullptr},
      {"2026-12-16T08:15:57.Z", nullptr},
      {"2026-12-16T08:15:57Zjunk", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT ends the whole test at the first case whose validity is wrong. When the parser
    // refused the input, its message is shown.
    ASSERT_EQ(t.ok(), c.utc != nullptr) << (t.ok() ? "" : t.error().Text());
    if (t.ok()) {
      EXPECT_EQ(FormatRFC3339(*t), c.utc);
    }
  }
}

// Passing true formats the instant with a local offset. Parsing that text must yield the same
// instant, with the .25 fraction kept.
TEST(RFC3339, LocalTimeRoundTrips) {
  auto t = ParseRFC3339("2026-07-01T12:00:00.25Z").value();
  auto local = FormatRFC3339(t, true);
  EXPECT_EQ(ParseRFC3339(local).value(), t) << local;
}

// Every time the clock holds reads back as written (a record with a file
// time in 2262 was written and then unreadable); later ones are refused.
TEST(RFC3339, EdgesOfTheClock) {
  // Each instant is tried in both UTC and local form. The formatted text must parse back to the
  // same value.
  for (auto t : {dbtools::WallTime::max(), dbtools::TruncateToMillis(dbtools::WallTime::max()),
                 dbtools::WallTime::max() - std::chrono::hours(24 * 100)}) {
    for (bool local : {false, true}) {
      auto text = FormatRFC3339(t, local);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Text();
      EXPECT_EQ(*back, t) << text;
    }
  }
  // These texts lie past the largest instant the clock holds, so the parser must refuse them.
  for (auto text : {"2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).ok()) << text;
  }
}

// The record carries awkward values: quotes, a backslash, a newline, a control byte and non-ASCII
// text in Name, and 2^64-1 in Size.
TEST(Model, RecordJSON) {
  model::FileSystemItem it;
  it.ID = model::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  it.Name = "a \"quoted\"\\name\n\x01 é";
  it.SetModifiedAt(ParseRFC3339("2026-01-02T03:04:05.678999Z").value());
  it.Size = 18446744073709551615ull;
  it.Etag = "tag";
  it.Commited = model::CommitedAwaitingRemoteDeletion;
  it.Children["b"] = {model::UUID::Parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427").value()};
  it.Children["a"] = {model::rootUUID};

  std::string json = it.ToJSON();
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(j["name"], it.Name);
  EXPECT_EQ(j["size"], 18446744073709551615ull);
  EXPECT_EQ(j["commited"], 2);
  EXPECT_EQ(j["children"]["b"]["id"], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // Children were inserted "b" first, but the encoder writes them sorted by name. The fixed order
  // of the top-level keys is pinned as well.
  EXPECT_LT(json.find("\"a\":"), json.find("\"b\":")) << "children sorted by name";
  EXPECT_LT(json.find("\"id\""), json.find("\"dir\""));
  EXPECT_LT(json.find("\"etag\""), json.find("\"commited\""));

  auto back = model::JSONToFileSystemItem(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, it);
  // The decoded time is .678, so the .000999 below the millisecond is gone. IsSameModifiedAt
  // treats .6789 as equal to it and .679 as different.
  EXPECT_EQ(back->ModifiedAt, ParseRFC3339("2026-01-02T03:04:05.678Z").value());
  EXPECT_TRUE(back->IsSameModifiedAt(ParseRFC3339("2026-01-02T03:04:05.6789Z").value()));
  EXPECT_FALSE(back->IsSameModifiedAt(ParseRFC3339("2026-01-02T03:04:05.679Z").value()));

  // Clearing the clone's Children must leave the original's two entries in place.
  auto copy = back->Clone();
  copy.Children.clear();
  EXPECT_EQ(back->Children.size(), 2u) << "a clone owns its children";
}

TEST(Model, DecodesOtherWritersFormatting) {
  // Whitespace, another key order, escapes of <>& and non-ASCII, absent keys:
  // all read the same as the compact form.
  const char* other = R"({ "name": "a\u003cb\u00e9", "id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "dir": false, "modifiedAt": "2026-01-02T04:04:05.5+01:00", "etag": "t\/x",
      "commited": 1, "size": 7, "children": {"z": {"id": "00000000-0000-0000-0000-000000000000"}},
      "extra": [1, 2] })";
  // The uppercase UUID is read, and String gives it back in lowercase. "\/" decodes to "/", the
  // +01:00 time is held as 03:04:05.5 UTC, commited 1 reads as CommitedNo, and the unknown "extra"
  // key is skipped.
  auto it = model::JSONToFileSystemItem(other);
  ASSERT_TRUE(it.ok()) << it.error().Text();
  EXPECT_EQ(it->Name, "a<b\u00e9");
  EXPECT_EQ(it->ID.String(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(it->Etag, "t/x");
  EXPECT_EQ(it->Size, 7u);
  EXPECT_EQ(it->Commited, model::CommitedNo);
  EXPECT_EQ(FormatRFC3339(it->ModifiedAt), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(it->Children.size(), 1u);
  auto back = model::JSONToFileSystemItem(it->ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *it);
}

// Every strict prefix of a valid encoding must be refused. This includes the empty prefix and
// prefixes that end inside an escape or a multibyte character.
TEST(Model, TruncatedRecordsAreErrors) {
  model::FileSystemItem it;
  it.Name = "n\"\x02é";
  it.Etag = "e";
  it.Children["c"] = {model::rootUUID};
  std::string json = it.ToJSON();
  for (size_t n = 0; n < json.size(); ++n) {
    EXPECT_FALSE(model::JSONToFileSystemItem(json.substr(0, n)).ok()) << json.substr(0, n);
  }
  EXPECT_TRUE(model::JSONToFileSystemItem(json).ok());
}

TEST(Model, BadRecords) {
  for (const char* bad : {"{not json", "[]", R"({"id":"nope"})", "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"dir\":true,\"name\":\"\xff\"}", R"({"size":-1})", R"({"dir":"yes"})",
                          R"({"children":[1]})", R"({"children":{"a":{"id":"x"}}})",
                          R"({"modifiedAt":"soon"})",
                          // Commit states no int holds (their cast would be undefined).
                          R"({"commited":1e20})", R"({"commited":-1e20})", R"({"commited":1.5})",
                          R"({"commited":4294967296})", R"({"commited":"1"})"}) {
    EXPECT_FALSE(model::JSONToFileSystemItem(bad).ok()) << bad;
  }
  // The nesting sits under an unknown key, yet the decoder still stops at 64 levels and reports
  // that limit.
  auto deep = model::JSONToFileSystemItem(R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "decoding FileSystemItem: JSON nested deeper than 64 levels");
  // -3 names no known flag but fits in an int, so the decoder accepts it and stores it as is.
  EXPECT_EQ(model::JSONToFileSystemItem(R"({"commited":-3})")->Commited, static_cast<model::CommitedFlag>(-3));
  EXPECT_TRUE(model::JSONToFileSystemItem("{}").ok()) << "absent fields keep their zero values";
}

TEST(Model, UTF8Check) {
  struct Case {
    std::string s;
    bool ok;
  };
  Case cases[] = {
      {"plain", true},        {"é€𝄞", true},          {"\xc3", false},        {"\xc3\x28", false},
      {"\xc0\xaf", false},    {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  // The two valid strings pass, and each of the six marked false must be refused.
  for (auto& c : cases) EXPECT_EQ(model::IsValidUTF8(c.s), c.ok) << c.s;
}

TEST(Model, UUIDText) {
  auto u = model::UUID::NewRandom().value();
  auto s = u.String();
  EXPECT_EQ(s.size(), 36u);
  // The version digit of a random UUID is 4.
  EXPECT_EQ(s[14], '4');
  EXPECT_EQ(model::UUID::Parse(s).value(), u);
  EXPECT_EQ(model::UUID::FromBytes(u.Bytes()).value(), u);
  // A one-byte input is not a UUID's bytes.
  EXPECT_FALSE(model::UUID::FromBytes("/").ok());
  EXPECT_EQ(model::rootUUID.String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace

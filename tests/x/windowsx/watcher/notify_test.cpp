// The watcher's portable parts, on every build (and under Wine): event texts,
// paths of both platforms, Windows' FILE_NOTIFY_INFORMATION records from
// hand-made buffers, and what a watch makes of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "x/windowsx/watcher/internal.h"
#include "x/windowsx/watcher/watcher.h"

namespace windowsx::watch {

std::ostream& operator<<(std::ostream& os, const NotifyRecord& r) {
  return os << "{" << r.action << " " << r.name << "}";
}
std::ostream& operator<<(std::ostream& os, const RawEvent& e) {
  return os << String(NewEventOp(e.bits)) << " " << e.name;
}

namespace {

TEST(NotifyOpTest, String) {
  const std::vector<std::pair<NotifyOp, std::string>> cases = {
      {NotifyOp{}, "[no events]"},
      {NotifyOp::Create | NotifyOp::Write, "CREATE|WRITE"},
      {NotifyOp::Chmod, "CHMOD"},
      {NotifyOp::Chmod | NotifyOp::Rename | NotifyOp::Write | NotifyOp::Remove | NotifyOp::Create,
       "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
  };
  for (auto& [op, want] : cases) EXPECT_EQ(String(op), want);
}

TEST(NotifyOpTest, FromEventBits) {
  const std::vector<std::pair<uint64_t, NotifyOp>> cases = {
      {0, NotifyOp{}},
      {kCreate, NotifyOp::Create},
      {kMovedTo, NotifyOp::Create},
      {kDeleteSelf, NotifyOp::Remove},
      {kMovedFrom, NotifyOp::Rename},
      {kMoveSelf, NotifyOp::Rename},
      {kModify | kAttrib, NotifyOp::Write | NotifyOp::Chmod},
      {kProvisional, NotifyOp{}},
  };
  for (auto& [bits, want] : cases) EXPECT_EQ(NewEventOp(bits), want) << std::hex << bits;
}

TEST(CleanPathTest, Posix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/", "/a/b"}, {"/a//b/./c/..", "/a/b"}, {"/../a", "/a"},
      {"/", "/"},        {"a/../..", ".."},        {"", "."}};
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPosixPath(in), want) << in;
}

TEST(CleanPathTest, Windows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:."},
      {"c:a\\..\\..", "c:.."},
      {"\\a\\..\\..\\b", "\\b"},
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
      {"//host/share/x", "\\\\host\\share\\x"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\h\\s\\a\\..", "\\\\?\\UNC\\h\\s\\"},
      {"a\\b/../c", "a\\c"},
      {"", "."},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(CleanWindowsPath(in), want) << in;
}

// The build's own paths, with its separator.
std::string P(std::string s) {
  for (char& c : s)
    if (c == '/') c = kSep;
#ifdef _WIN32
  if (!s.empty() && s[0] == kSep) s = "C:" + s;
#endif
  return s;
}

TEST(PathTest, ParentBaseJoinWithin) {
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"a/b", "a"}};
  for (auto& [in, want] : parents) EXPECT_EQ(Parent(P(in)), P(want)) << in;
  EXPECT_EQ(Base(P("/a/b.txt")), "b.txt");
  EXPECT_EQ(Join(P("/a"), "b"), P("/a/b"));
  EXPECT_EQ(Join(P("/"), "b"), P("/b"));
  EXPECT_EQ(Join(P("/a"), ""), P("/a"));

  const std::vector<std::tuple<std::string, std::string, bool>> within = {
      {"/a/b", "/a", true}, {"/a", "/a", true}, {"/ab", "/a", false},
      {"/a", "/a/b", false}, {"/a/b", "/", true}};
  for (auto& [p, dir, want] : within) EXPECT_EQ(Within(P(p), P(dir)), want) << p << " in " << dir;
}

// ---- records ----

// A buffer of well-formed records, each DWORD-aligned, the last with a
// NextEntryOffset of 0.
std::vector<unsigned char> Records(const std::vector<std::pair<uint32_t, std::u16string>>& recs) {
  std::vector<unsigned char> b;
  size_t last = 0;
  for (auto& [action, name] : recs) {
    size_t at = b.size();
    last = at;
    uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
    size_t size = (kRecordHeader + bytes + 3) / 4 * 4;
    b.resize(at + size, 0);
    uint32_t next = static_cast<uint32_t>(size);
    std::memcpy(&b[at], &next, 4);
    std::memcpy(&b[at + 4], &action, 4);
    std::memcpy(&b[at + 8], &bytes, 4);
    if (bytes) std::memcpy(&b[at + kRecordHeader], name.data(), bytes);
  }
  if (!b.empty()) std::memset(&b[last], 0, 4);
  return b;
}

void SetDword(std::vector<unsigned char>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

TEST(NotifyRecordsTest, Table) {
  const auto two = Records({{kActionAdded, u"a.txt"}, {kActionModified, u"bb"}});
  constexpr size_t kAll = SIZE_MAX;
  struct Case {
    const char* name;
    std::vector<unsigned char> buf;
    size_t n;  // bytes the read returned (kAll: the whole buffer)
    std::vector<NotifyRecord> want;
    const char* err;
  };
  std::vector<Case> cases;
  cases.push_back({"a read of 0 bytes: the changes did not fit", two, 0, {}, ErrTextShortRead});
  cases.push_back({"two records", two, kAll,
                   {{kActionAdded, "a.txt"}, {kActionModified, "bb"}}, nullptr});
  cases.push_back({"names below subfolders and beyond ASCII",
                   Records({{kActionRemoved, u"x\\y\\f"}, {kActionRenamedOldName, u"\u00e9t\u00e9"},
                            {kActionRenamedNewName, u"\U0001F600.txt"}}),
                   kAll,
                   {{kActionRemoved, "x\\y\\f"},
                    {kActionRenamedOldName, "\xc3\xa9t\xc3\xa9"},
                    {kActionRenamedNewName, "\xf0\x9f\x98\x80.txt"}},
                   nullptr});
  cases.push_back({"an action this program does not know is passed on",
                   Records({{9, u"z"}}), kAll, {{9, "z"}}, nullptr});
  {
    auto b = Records({{kActionAdded, std::u16string(u"ab\0cd", 5)}});
    cases.push_back({"a name is cut at its first NUL", b, kAll, {{kActionAdded, "ab"}}, nullptr});
  }
  {
    auto b = Records({{kActionAdded, u"abc"}});
    SetDword(b, 8, 5);  // an odd byte count: whole UTF-16 units only
    cases.push_back({"an odd name length", b, kAll, {{kActionAdded, "ab"}}, nullptr});
  }
  {
    auto b = Records({{kActionAdded, u""}});
    cases.push_back({"an empty name", b, kAll, {{kActionAdded, ""}}, nullptr});
  }
  {
    auto b = two;
    SetDword(b, 0, static_cast<uint32_t>(b.size()));  // the next record would start at the end
    cases.push_back({"a next record at the end", b, kAll, {{kActionAdded, "a.txt"}}, ErrTextBadBuffer});
  }
  {
    auto b = two;
    SetDword(b, 0, 0xFFFFFFFF);
    cases.push_back({"a next record far beyond the end", b, kAll, {{kActionAdded, "a.txt"}}, ErrTextBadBuffer});
  }
  {
    auto b = two;
    SetDword(b, 8, 0xFFFFFFFF);
    cases.push_back({"a name longer than the buffer", b, kAll, {}, ErrTextBadBuffer});
  }
  cases.push_back({"fewer bytes than a record's header", two, 8, {}, ErrTextBadBuffer});
  cases.push_back({"a read that ends inside the second record", two, two.size() - 2,
                   {{kActionAdded, "a.txt"}}, ErrTextBadBuffer});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that a read past the bytes is caught by the
    // sanitizers.
    size_t n = c.n == kAll ? c.buf.size() : c.n;
    std::vector<unsigned char> exact(c.buf.begin(), c.buf.begin() + n);
    auto got = ParseNotifyRecords(exact.data(), n);
    EXPECT_EQ(got.records, c.want);
    if (c.err) {
      EXPECT_EQ(got.err.Text(), c.err);
    } else {
      EXPECT_FALSE(got.err) << got.err.Text();
    }
  }
}

// ---- a watch's records ----

struct Ev {
  std::string name;
  NotifyOp op;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) { return os << String(e.op) << " " << e.name; }

TEST(WatchRecordsTest, Table) {
  const std::string root = P("/root");
  auto at = [&](const std::string& rel) { return Join(root, P(rel)); };
  struct Case {
    const char* name;
    uint64_t mask;
    std::map<std::string, uint64_t> names;
    std::vector<NotifyRecord> records;
    std::vector<Ev> want;
    std::map<std::string, uint64_t> namesAfter;
  };
  const std::string deep = P("x/y/f");
  const std::vector<Case> cases = {
      {"the folder's changes",
       kAllEvents,
       {},
       {{kActionAdded, "a"}, {kActionModified, "a"}, {kActionAdded, deep}, {kActionRemoved, "a"}},
       {{at("a"), NotifyOp::Create},
        {at("a"), NotifyOp::Write},
        {at("x/y/f"), NotifyOp::Create},
        {at("a"), NotifyOp::Remove}},
       {}},
      {"a rename is Rename of the old path, then Create of the new",
       kAllEvents,
       {},
       {{kActionRenamedOldName, "a.txt"}, {kActionRenamedNewName, "b.txt"}},
       {{at("a.txt"), NotifyOp::Rename}, {at("b.txt"), NotifyOp::Create}},
       {}},
      {"a second half without its first: the new name alone",
       kAllEvents,
       {},
       {{kActionRenamedNewName, "b.txt"}},
       {{at("b.txt"), NotifyOp::Create}},
       {}},
      {"a single-file watch sees only its file",
       0,
       {{"f", kAllEvents}},
       {{kActionAdded, "g"}, {kActionModified, "g"}, {kActionAdded, "f"}, {kActionModified, "f"}},
       {{at("f"), NotifyOp::Write}},
       {{"f", kAllEvents}}},
      {"a single-file watch follows its file's rename and ends with its removal",
       0,
       {{"f", kAllEvents}},
       {{kActionRenamedOldName, "f"}, {kActionRenamedNewName, "g"}, {kActionModified, "g"}},
       {{at("f"), NotifyOp::Rename}, {at("g"), NotifyOp::Write}},
       {{"g", kAllEvents}}},
      {"a removed file's own watch goes",
       0,
       {{"f", kAllEvents}},
       {{kActionRemoved, "f"}, {kActionAdded, "f"}, {kActionModified, "f"}},
       {{at("f"), NotifyOp::Remove}},
       {}},
      {"a file watched on its own and through its folder: its own event first",
       kAllEvents,
       {{"f", kModify}},
       {{kActionModified, "f"}},
       {{at("f"), NotifyOp::Write}, {at("f"), NotifyOp::Write}},
       {{"f", kModify}}},
      {"flags outside the kinds asked are not reported",
       kCreate,
       {},
       {{kActionModified, "a"}, {kActionRemoved, "a"}, {kActionAdded, "b"}},
       {{at("b"), NotifyOp::Create}},
       {}},
      {"an unknown action is ignored", kAllEvents, {}, {{9, "a"}}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchState w{root, c.mask, c.names, {}};
    std::vector<RawEvent> raw;
    for (auto& r : c.records) HandleRecord(w, r, [](auto&, auto&) {}, raw);
    std::vector<Ev> got;
    for (auto& e : raw) got.push_back({e.name, NewEventOp(e.bits)});
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(w.names, c.namesAfter);
  }
}

TEST(WatchRecordsTest, ARenamedFolderTakesTheWatchesBelowIt) {
  WatchState w{P("/root"), kAllEvents, {}, {}};
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<RawEvent> raw;
  auto renamed = [&](const std::string& from, const std::string& to) { calls.emplace_back(from, to); };
  HandleRecord(w, {kActionRenamedOldName, "old"}, renamed, raw);
  EXPECT_TRUE(calls.empty());
  HandleRecord(w, {kActionRenamedNewName, "new"}, renamed, raw);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(P("/root/old"), P("/root/new")));
  EXPECT_TRUE(w.rename.empty());
}

TEST(WatchRecordsTest, NotifyFilter) {
  const std::vector<std::tuple<uint64_t, std::map<std::string, uint64_t>, uint32_t>> cases = {
      {kAllEvents, {}, 0x17},
      {kAllEvents | kProvisional, {}, 0x17},
      {0, {}, 0},
      {0, {{"f", kModify}}, 0x10},
      {kAttrib, {}, 0x4},
      {kCreate, {}, 0x3},
      {kMovedFrom, {}, 0x3},
      {kDeleteSelf | kMoveSelf, {}, 0},  // nothing Windows can report alone: the watch ends
  };
  for (auto& [mask, names, want] : cases) {
    WatchState w{P("/root"), mask, names, {}};
    EXPECT_EQ(NotifyFilter(w), want) << std::hex << mask;
  }
}

}  // namespace
}  // namespace windowsx::watch

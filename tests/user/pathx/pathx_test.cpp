// The path rules: conversions that never leave the account's folder, the
// sync filters, and the desktop.ini files on a real sync root of the
// cloud-files stand-in.
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "user/pathx/pathx.h"
#include "user/testing.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/sysfile/sysfile.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace pathx {
namespace {

namespace fs = std::filesystem;

// Builds a Debug-level logger whose only sink is a fresh memory sink. The sink is handed back
// through the parameter so a test can count the messages logged.
logx::Logger MemLog(std::shared_ptr<logx::MemorySink>& sink) {
  sink = std::make_shared<logx::MemorySink>();
  logx::Config cfg;
  cfg.level = logx::Level::Debug;
  cfg.sinks = {sink};
  return logx::Logger(cfg);
}

// Counts the lines whose message field equals msg exactly. The tab on each side keeps a longer
// message that merely contains msg from counting.
size_t CountMessage(const logx::MemorySink& sink, std::string_view msg) {
  size_t n = 0;
  for (auto& l : sink.Lines()) {
    if (l.find("\t" + std::string(msg) + "\t") != std::string::npos) ++n;
  }
  return n;
}

// The account's folder. Several cases below append text to it, so siblings such as kRoot + ".db"
// share it as a plain text prefix.
const std::string kRoot = "/data/Torvanel-Vantry/4f1c2d3e-0000-4000-8000-000000000001";

TEST(PathRules, Conversions) {
  std::shared_ptr<logx::MemorySink> sink;
  // The root is given with a trailing separator, which GetUserPath must drop.
  auto px = New(MemLog(sink), ChildLookup{}, kRoot + "/", "sub");
  EXPECT_EQ(px->GetUserPath(), kRoot) << "a trailing separator goes";
  // Both "/" and the empty text name the folder itself.
  EXPECT_EQ(*px->RPathToOsPath("/"), kRoot);
  EXPECT_EQ(*px->RPathToOsPath(""), kRoot);
  EXPECT_EQ(*px->RPathToOsPath("/home/a/b.txt"), kRoot + "/home/a/b.txt");
  EXPECT_EQ(*px->RPathToOsPath("/shares/abc.docs/x y (1).txt"), kRoot + "/shares/abc.docs/x y (1).txt");
  // Names that start with or contain dots, such as "..a", "a..b" and ".hidden", are accepted as
  // they stand.
  EXPECT_EQ(*px->RPathToOsPath("/home/..a/a..b/.hidden"), kRoot + "/home/..a/a..b/.hidden");

  // The way back is not symmetric at the root: the folder maps to the empty text, while the folder
  // with a trailing separator maps to "/".
  EXPECT_EQ(*px->OsPathToRPath(kRoot), "") << "the root gives the empty text, not \"/\"";
  EXPECT_EQ(*px->OsPathToRPath(kRoot + "/home/a.txt"), "/home/a.txt");
  EXPECT_EQ(*px->OsPathToRPath(kRoot + "/"), "/");
  // Outside the folder, or a sibling sharing its name as a prefix (the
  // store "<root>.db", the cache "<root>-cache.json"): refused, never read
  // as an account path.
  for (std::string outside : {std::string("/home/user/x"), kRoot + ".db", kRoot + "-cache.json/home",
                              kRoot + "X/home/a", std::string("relative/home"), std::string()}) {
    // Each of the six paths here is refused and logged once.
    auto r = px->OsPathToRPath(outside);
    EXPECT_FALSE(r.ok()) << outside << " -> " << (r.ok() ? *r : "");
  }
  // The path is lexically inside the folder, but its two ".." segments climb above it, so it is
  // refused too.
  EXPECT_FALSE(px->OsPathToRPath(kRoot + "/home/../../x").ok());
  // The six outside paths plus this escape give at least 7 logged refusals.
  EXPECT_GE(CountMessage(*sink, "Refusing unsafe path"), 7u);
}

// Whatever the service or a peer sends, no account path leads outside the
// account's folder: each of these is refused, logged and skipped by the sync.
TEST(PathRules, HostilePathsAreRefused) {
  // The length is passed explicitly so the embedded NUL byte is kept; built from the literal
  // alone, the text would stop at it.
  const std::string nul("/home/a\0b", 9);
  const std::vector<std::string> hostile = {
      "/home/..",
      "/home/../..",
      "/home/../../etc/passwd",
      "/..",
      "/.",
      "/home/./a",
      "/home//a",
      "//home",
      "/home/",
      "/home/a/",
      "home/a",
      "../home",
      "C:\\Windows",
      "/home/..\\..\\x",
      "/home/a\\b",
      "/home\\..\\..",
      nul,
      "/home/a\nb",
      "/home/a\x1f",
      "/home/C:",
      "/home/C:\\x",
      "/home/a.txt:stream",
      "/home/x<y",
      "/home/x>y",
      "/home/x\"y",
      "/home/x|y",
      "/home/x?y",
      "/home/x*y",
      "/home/name.",
      "/home/name ",
      "/home/.. ",
      "/home/...",
      "/home/con",
      "/home/CON.txt",
      "/home/Nul",
      "/home/aux.tar.gz",
      "/home/com1",
      "/home/LPT9.log",
      "/home/com\xC2\xB9",
      "/home/conin$",
      "/home/" + std::string(256, 'a'),
      "/home/" + std::string(128, 'a') + "\xF0\x9F\x98\x80",  // 130 UTF-16 units: fine
      "/home/\xC3",                                            // cut UTF-8
      "/home/\xED\xA0\x80",                                     // a surrogate in UTF-8
      "/home/\xC0\xAF",                                         // overlong "/"
      "/home/\xFF",
  };
  std::shared_ptr<logx::MemorySink> sink;
  auto px = New(MemLog(sink), ChildLookup{}, kRoot, "sub");
  for (const std::string& p : hostile) {
    // This is the one accepted entry: 128 bytes plus a four-byte character make 130 UTF-16 units,
    // within the limit for a name.
    if (p == "/home/" + std::string(128, 'a') + "\xF0\x9F\x98\x80") {
      EXPECT_TRUE(px->RPathToOsPath(p).ok()) << "a long name within 255 UTF-16 units is fine";
      continue;
    }
    auto r = px->RPathToOsPath(p);
    EXPECT_FALSE(r.ok()) << testing::PrintToString(p) << " -> " << (r.ok() ? *r : "");
    if (!r.ok()) {
      EXPECT_NE(r.error().Text().find("unsafe account path"), std::string::npos) << r.error().Text();
    }
    // SkipPath must agree with the conversion, so a refused path is never synced.
    EXPECT_TRUE(px->SkipPath(p)) << testing::PrintToString(p);
  }
  // Every entry except the accepted long name logs exactly one refusal.
  EXPECT_EQ(CountMessage(*sink, "Refusing unsafe path"), hostile.size() - 1);
  // ValidateRPath's result is truthy when it refuses. A single 255-unit name is allowed here,
  // while the 256-unit name in the list above is not.
  EXPECT_FALSE(ValidateRPath("/" + std::string(255, 'n')));
  std::string longPath;
  // 200 segments of 201 characters make 40200 units, past the 32767 limit for a whole path, even
  // though each name alone is allowed.
  for (int i = 0; i < 200; ++i) longPath += "/" + std::string(200, 'a');
  EXPECT_TRUE(ValidateRPath(longPath)) << "a whole path over 32767 UTF-16 units";
}

// Random paths built from the pieces that make paths escape: whatever is
// accepted converts to a path that stays inside the folder once the OS
// resolves it.
TEST(PathRules, RandomPathsNeverLeaveTheFolder) {
  const char* seedEnv = std::getenv("PATHX_SEED");
  // A seed taken from PATHX_SEED replays a failing run; otherwise each run draws a new seed, which
  // the trace prints with any failure.
  const uint64_t seed = seedEnv ? std::strtoull(seedEnv, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("PATHX_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The pieces include empty segments, both separators, drive and device names, a cut UTF-8 byte
  // and a NUL.
  const std::vector<std::string> pieces = {"..", ".", "", "a", "home", "\\", "/", "C:", "con", " ", "..\\",
                                           "\xC3", "b.txt", "~", "$", std::string(1, '\0')};
  std::shared_ptr<logx::MemorySink> sink;
  auto px = New(MemLog(sink), ChildLookup{}, kRoot, "sub");
  for (int i = 0; i < 20000; ++i) {
    // Seven paths in eight start with "/"; the rest exercise relative input.
    std::string p = rng() % 8 ? "/" : "";
    size_t n = 1 + rng() % 6;
    for (size_t k = 0; k < n; ++k) {
      p += pieces[rng() % pieces.size()];
      if (rng() % 2) p += "/";
    }
    auto r = px->RPathToOsPath(p);
    // Refusals are expected here; only accepted paths are checked.
    if (!r) continue;
    fs::path norm = fs::path(*r).lexically_normal();
    std::string s = norm.string();
    // The normalized result must be the folder itself or lie under it with a separator. A bare
    // prefix test would also let siblings such as kRoot + ".db" through.
    ASSERT_TRUE(s == kRoot || s.rfind(kRoot + "/", 0) == 0) << testing::PrintToString(p) << " -> " << s;
    // Equality with the normalized form means an accepted path holds no ".", ".." or doubled
    // separators left to resolve.
    ASSERT_EQ(norm.string(), *r) << "an accepted path needs no resolving: " << testing::PrintToString(p);
    // And the way back gives the same account path.
    auto back = px->OsPathToRPath(*r);
    ASSERT_TRUE(back.ok());
    // The only difference allowed on the way back is "/", which returns as the empty text.
    ASSERT_TRUE(*back == p || (p == "/" && back->empty())) << testing::PrintToString(p);
  }
}

TEST(PathRules, Filters) {
  std::shared_ptr<logx::MemorySink> sink;
  auto px = New(MemLog(sink), ChildLookup{}, kRoot, "sub");
  struct Case {
    std::string path;
    bool skip, ignore, home, trash, shares;
  };
  // The columns follow Case: skip, ignore, home, trash, shares. Areas match as plain prefixes, so
  // "/homework" counts as home. desktop.ini is ignored only under its exact lower-case name, and
  // at the root it is skipped as well.
  const std::vector<Case> cases = {
      {"/", true, false, false, false, false},
      {"/home", false, false, true, false, false},
      {"/homework/x", false, false, true, false, false},  // plain prefixes
      {"/home/x (Local Conflict).txt", true, false, true, false, false},
      {"/home/a (Local Conflict)/b", true, false, true, false, false},
      {"/other", true, false, false, false, false},
      {"/trash/t", false, false, false, true, false},
      {"/shares/abc.docs", false, false, false, false, true},
      {"/home/desktop.ini", false, true, true, false, false},
      {"/home/Desktop.ini", false, false, true, false, false},  // case-sensitive
      {"/home/desktop.ini.bak", false, false, true, false, false},
      {"/desktop.ini", true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(px->SkipPath(c.path), c.skip);
    EXPECT_EQ(px->IgnoreDecisionActionPath(c.path), c.ignore);
    EXPECT_EQ(px->InHome(c.path), c.home);
    EXPECT_EQ(px->InTrash(c.path), c.trash);
    EXPECT_EQ(px->InShares(c.path), c.shares);
  }
}

TEST(PathRules, DesktopIniTexts) {
  // Each text's UTF-16LE form is exactly twice its length, so every byte of these texts is one
  // character and one UTF-16 unit.
  EXPECT_EQ(kDesktopIniHome.size(), 103u);
  EXPECT_EQ(kDesktopIniTrash.size(), 112u);
  EXPECT_EQ(kDesktopIniShares.size(), 111u);
  EXPECT_EQ(EncodeUTF16LE(kDesktopIniHome)->size(), 206u);
  EXPECT_EQ(EncodeUTF16LE(kDesktopIniTrash)->size(), 220u);
  // A two-byte UTF-8 sequence becomes one little-endian unit and a four-byte one becomes a
  // surrogate pair, six bytes in all.
  auto e = EncodeUTF16LE("\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, std::string("\xE9\x00\x3D\xD8\x00\xDE", 6));
  // A truncated sequence makes the encoding fail.
  EXPECT_FALSE(EncodeUTF16LE("\xC3").ok());
  // The share entry's text uses CRLF line ends and places the given name verbatim after
  // LocalizedResourceName=.
  EXPECT_EQ(DesktopIniSharesItem("Team docs"),
            "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,275\r\n"
            "LocalizedResourceName=Team docs\r\n");
}

// Records the statuses asked for.
class RecordingShell : public shell::Handle {
 public:
  // Only UpdateOsUiStatus2 is recorded; the other two updates succeed and leave no trace.
  errx::Error UpdateOsUiStatus(std::string_view, shell::OsUIStatus, std::optional<uint64_t>,
                               std::optional<uint64_t>) override {
    return {};
  }
  errx::Error UpdateOsUiStatus2(std::string_view fullPath, shell::OsUIStatus status, std::optional<uint64_t>,
                                std::optional<uint64_t>) override {
    std::lock_guard<std::mutex> l(mu);
    calls.emplace_back(std::string(fullPath), status);
    return {};
  }
  errx::Error UpdateDirStatus2(std::string_view) override { return {}; }
  // Returns a copy taken under the lock, so a test can read it while statuses are still being
  // reported.
  std::vector<std::pair<std::string, shell::OsUIStatus>> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, shell::OsUIStatus>> calls;
};

std::string ReadAll(const std::string& p) {
  // Binary mode keeps the UTF-16 bytes, including NULs and CR LF pairs, exactly as written.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DesktopIni : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    root = usertest::StandinDir("pathx_test", &why);
    if (root.empty()) GTEST_SKIP() << why;
    // registerSyncRoot returns an error, so false means the folder is now a sync root.
    ASSERT_FALSE(windowsx::registerSyncRoot(root));
    for (auto d : {"/home", "/trash", "/shares", "/shares/s1.docs", "/shares/s2"}) fs::create_directories(root + d);
    // The child lookup answers only for paths present in shares, under mu so a test can rename or
    // add entries between listings. It fails with "File not found" for any other path.
    px = New(MemLog(sink), [this](std::string_view rpath) -> errx::Result<api::FolderChild> {
      std::lock_guard<std::mutex> l(mu);
      auto it = shares.find(std::string(rpath));
      if (it == shares.end()) return errx::Error::New("File not found");
      api::FolderChild c;
      c.Name = it->second;
      return c;
    }, root, "sub");
    sh = std::make_shared<RecordingShell>();
    px->SetShell(sh);
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  std::string root;
  std::shared_ptr<logx::MemorySink> sink;
  std::shared_ptr<Handle> px;
  std::shared_ptr<RecordingShell> sh;
  std::mutex mu;
  // Only s1.docs is known at first; s2 is left for a test to add.
  std::map<std::string, std::string> shares{{"/shares/s1.docs", "Team \xC3\xA9t\xC3\xA9.docs"}};
};

TEST_F(DesktopIni, TopFoldersWrittenOnce) {
  const std::vector<std::pair<std::string, std::string_view>> top = {
      {"/home", kDesktopIniHome}, {"/trash", kDesktopIniTrash}, {"/shares", kDesktopIniShares}};
  // Each top folder is handled once, which creates its desktop.ini.
  for (auto& [p, text] : top) px->HandleItem(p);
  for (auto& [p, text] : top) {
    SCOPED_TRACE(p);
    std::string ini = root + p + "/desktop.ini";
    // The file holds the text in UTF-16LE with no byte-order mark, matching EncodeUTF16LE.
    EXPECT_EQ(ReadAll(ini), *EncodeUTF16LE(text));
    EXPECT_EQ(*windowsx::GetFileAttributesValue(root + p), 5u);
    EXPECT_EQ(*windowsx::GetFileAttributesValue(ini), 6u);
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(ini);
    ASSERT_TRUE(h.ok());
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    // The desktop.ini is created as a placeholder that is already marked in sync.
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
    // The identity is the relative path as the platform keeps text: UTF-16
    // with its terminator.
    EXPECT_EQ(std::string(info->FileIdentity.begin(), info->FileIdentity.end()),
              *EncodeUTF16LE(p + "/desktop.ini") + std::string(2, '\0'));
  }
  // 103 and 112 characters, doubled, give 206 and 220 bytes.
  EXPECT_EQ(fs::file_size(root + "/trash/desktop.ini"), 220u);
  EXPECT_EQ(fs::file_size(root + "/home/desktop.ini"), 206u);
  auto calls = sh->Calls();
  // Three folders, each reported with its own path and then with the sync root's, give six calls.
  ASSERT_EQ(calls.size(), 6u) << "the folder, then its parent, each time";
  EXPECT_EQ(calls[0], std::make_pair(root + "/home", shell::OsUiStatusOk));
  EXPECT_EQ(calls[1], std::make_pair(root, shell::OsUiStatusOk));

  // A second listing leaves the files alone.
  { std::ofstream(root + "/home/desktop.ini", std::ios::binary | std::ios::trunc) << "mine"; }
  px->HandleItem("/home");
  EXPECT_EQ(ReadAll(root + "/home/desktop.ini"), "mine");
  // None of the steps above logged a failed create or open.
  EXPECT_EQ(CountMessage(*sink, "Unable to create file") + CountMessage(*sink, "Unable to open file"), 0u);
}

TEST_F(DesktopIni, ShareEntriesRewrittenAtEveryListing) {
  px->HandleItem("/shares/s1.docs");
  std::string ini = root + "/shares/s1.docs/desktop.ini";
  // The expected text is built from the name the lookup currently returns.
  const std::string want = *EncodeUTF16LE(DesktopIniSharesItem("Team \xC3\xA9t\xC3\xA9.docs"));
  EXPECT_EQ(ReadAll(ini), want);
  { std::ofstream(ini, std::ios::binary | std::ios::trunc) << "stale text that is longer than the real one...."; }
  {
    std::lock_guard<std::mutex> l(mu);
    shares["/shares/s1.docs"] = "Renamed";
  }
  // The stale content is longer than either real text, so the file must be truncated, not just
  // overwritten from the start.
  px->HandleItem("/shares/s1.docs");
  EXPECT_EQ(ReadAll(ini), *EncodeUTF16LE(DesktopIniSharesItem("Renamed"))) << "rewritten and cut to size";

  // Unknown to the cache yet: nothing, until a later listing.
  px->HandleItem("/shares/s2");
  EXPECT_FALSE(fs::exists(root + "/shares/s2/desktop.ini"));
  {
    std::lock_guard<std::mutex> l(mu);
    shares["/shares/s2"] = "Second";
  }
  px->HandleItem("/shares/s2");
  EXPECT_TRUE(fs::exists(root + "/shares/s2/desktop.ini"));

  // Deeper paths and other folders call for nothing.
  sh->Clear();
  px->HandleItem("/shares/s1.docs/inner");
  px->HandleItem("/home/x");
  px->HandleItem("/");
  EXPECT_TRUE(sh->Calls().empty());
}

TEST_F(DesktopIni, MissingFoldersFilesAndHeldFiles) {
  // A missing top folder is not recreated just to hold its desktop.ini.
  fs::remove_all(root + "/trash");
  px->HandleItem("/trash");
  EXPECT_FALSE(fs::exists(root + "/trash"));
  { std::ofstream(root + "/trash"); }
  // A plain file where the folder should be is neither written into nor logged as a stat failure.
  px->HandleItem("/trash");
  EXPECT_EQ(fs::file_size(root + "/trash"), 0u) << "a file in the folder's place is left alone";
  EXPECT_EQ(CountMessage(*sink, "Unable to stat folder"), 0u);

  // Links are not followed out of the folder.
  const std::string outside = root + "_outside";
  fs::create_directories(outside);
  fs::remove_all(root + "/home");
  // home now links to a folder outside the root, and the next link points a share's desktop.ini
  // outside as well.
  fs::create_directory_symlink(outside, root + "/home");
  px->HandleItem("/home");
  fs::create_symlink(outside + "/target.ini", root + "/shares/s1.docs/desktop.ini");
  px->HandleItem("/shares/s1.docs");
  // Nothing was written through either link.
  EXPECT_TRUE(fs::is_empty(outside));
  auto attrs = windowsx::GetFileAttributesValue(outside);
  EXPECT_TRUE(attrs.ok() && *attrs == 0) << "the folder behind the link keeps its attributes";
  fs::remove(root + "/shares/s1.docs/desktop.ini");
  fs::remove_all(outside);

  // Another writer holds the share entry's desktop.ini: the loser logs and
  // the holder's content stays.
  std::string ini = root + "/shares/s1.docs/desktop.ini";
  // OpenExclusive creates the file empty and keeps it open, with the attributes the desktop.ini
  // would get.
  auto held = windowsx::OpenExclusive(ini, windowsx::kHiddenSystemAttributes);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  px->HandleItem("/shares/s1.docs");
  // Exactly one failed create is logged, and the held file stays empty.
  EXPECT_EQ(CountMessage(*sink, "Unable to create file"), 1u);
  EXPECT_EQ(fs::file_size(ini), 0u);
  (void)(*held)->Close();

  // Open in another program: the same.
  {
    // An ordinary reader's open also blocks the write, which adds a second logged failure.
    std::ifstream reader(ini);
    px->HandleItem("/shares/s1.docs");
    EXPECT_EQ(CountMessage(*sink, "Unable to create file"), 2u);
  }

  // The platform's exclusive open is an oplock that our open breaks: the
  // write goes ahead.
  cfapi::CfProtectedHandle h;
  // The platform's exclusive open is an oplock: the listing breaks it, writes the file and logs no
  // new failure.
  ASSERT_EQ(cfapi::CfOpenFileWithOplock(ini, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE, h), cfapi::kHrOk);
  px->HandleItem("/shares/s1.docs");
  EXPECT_EQ(CountMessage(*sink, "Unable to create file"), 2u);
  EXPECT_EQ(ReadAll(ini), *EncodeUTF16LE(DesktopIniSharesItem("Team \xC3\xA9t\xC3\xA9.docs")));
}

}  // namespace
}  // namespace pathx

#include "x/logx/logx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

namespace logx {
namespace {

std::shared_ptr<MemorySink> Mem(Logger& l, Level lvl, bool stacks = false) {
  auto sink = std::make_shared<MemorySink>();
  l = Logger(Config{lvl, stacks, {sink}});
  return sink;
}

TEST(Logger, LineLayout) {
  Logger l;
  auto sink = Mem(l, Level::Info);
  int line = __LINE__ + 1;
  l.Info("Starting the APP", {Str("version", "v1.1.5"), Int("n", -3), Uint("u", 7), Bool("b", true),
                              Err(errx::Error::New("boom \"x\"")), Json("why", R"({"a":1})")});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tINFO\tlogx/logx_test\.cpp:(\d+)\tStarting the APP\t(.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);
  EXPECT_EQ(m[2], R"({"version":"v1.1.5","n":-3,"u":7,"b":true,"error":"boom \"x\"","why":{"a":1}})");
}

// The fields column is JSON whatever the value: no bare nan or inf.
TEST(Logger, NumbersWithoutAJSONLiteralAreQuoted) {
  Logger l;
  auto sink = Mem(l, Level::Info);
  l.Info("ratio", {Double("a", 0.5), Double("b", std::nan("")), Double("c", HUGE_VAL),
                   Double("d", -HUGE_VAL)});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\t{\"a\":0.5,\"b\":\"NaN\",\"c\":\"+Inf\",\"d\":\"-Inf\"}\n"),
            std::string::npos)
      << lines[0];
}

TEST(Logger, LevelsFilter) {
  struct Case {
    Level cfg;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
                                         {Level::Info, {"INFO", "WARN", "ERROR"}},
                                         {Level::Error, {"ERROR"}}}) {
    Logger l;
    auto sink = Mem(l, c.cfg);
    l.Debug("d");
    l.Info("i");
    l.Warn("w");
    l.Error("e");
    std::vector<std::string> got;
    for (auto& s : sink->Lines()) got.push_back(s.substr(s.find('\t') + 1, s.find('\t', s.find('\t') + 1) - s.find('\t') - 1));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Logger, WithAddsFieldsFirstAndEscapesText) {
  Logger l;
  auto sink = Mem(l, Level::Info);
  auto u = l.With({Str("user", "abc")});
  u.Info("multi\nline", {Str("relative_path", "/a\tb\x01")});
  l.Info("plain");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tmulti line\t{\"user\":\"abc\",\"relative_path\":\"/a\\tb\\u0001\"}\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\tplain\t{}\n"), std::string::npos);
  EXPECT_TRUE(sink->HasMessage("plain"));
}

TEST(Logger, StackTracesOnlyOnWarnAndAboveWhenAsked) {
  Logger l;
  auto sink = Mem(l, Level::Debug, true);
  l.Info("i");
  l.Warn("w");
  auto lines = sink->Lines();
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_GT(std::count(lines[1].begin(), lines[1].end(), '\n'), 1);
}

TEST(Logger, NullLoggerWritesNothing) {
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::Error));
  l.Error("nothing");
}

TEST(FileSink, AppendsWithMode0644) {
  char tmpl[] = "/tmp/logx_testXXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string path = std::string(tmpl) + "/vantry-desktop.log";
  mode_t old = umask(0);
  for (int run = 0; run < 2; ++run) {
    auto s = OpenFileSink(path);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    Logger l(Config{Level::Info, false, {*s}});
    l.Info("run", {Int("n", run)});
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream f(path);
  std::string a, b, c;
  ASSERT_TRUE(std::getline(f, a));
  ASSERT_TRUE(std::getline(f, b));
  EXPECT_FALSE(std::getline(f, c));
  EXPECT_NE(b.find("{\"n\":1}"), std::string::npos);
  EXPECT_FALSE(OpenFileSink(std::string(tmpl) + "/missing/dir/x.log").ok());
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(Logger, ConcurrentWritersKeepLinesWhole) {
  Logger l;
  auto sink = Mem(l, Level::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) l.Info("x", {Int("i", i)});
    });
  for (auto& t : ts) t.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (auto& s : lines) ASSERT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
}

// A key is let through at its first occurrence, then once per interval with
// the count held back; other keys are not held back by it, and a key
// forgotten is let through at once.
TEST(Limiter, OncePerKeyPerInterval) {
  using namespace std::chrono_literals;
  syncx::FakeClock clock;
  Limiter lim(&clock, 1h);
  uint64_t held = 99;
  EXPECT_TRUE(lim.Allow("a", &held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 3599; ++i) {
    clock.Advance(1s);
    ASSERT_FALSE(lim.Allow("a")) << i;
  }
  EXPECT_TRUE(lim.Allow("b")) << "another key";
  clock.Advance(1s);
  EXPECT_TRUE(lim.Allow("a", &held));
  EXPECT_EQ(held, 3599u);
  EXPECT_FALSE(lim.Allow("a"));
  lim.Forget("a");
  EXPECT_TRUE(lim.Allow("a", &held));
  EXPECT_EQ(held, 0u);
}

// Keys whose interval ran out are dropped as new ones come, so a long
// session keeps only the keys that still hold something back.
TEST(Limiter, DropsKeysItWouldLetThroughAnyway) {
  using namespace std::chrono_literals;
  syncx::FakeClock clock;
  Limiter lim(&clock, 1h);
  for (int i = 0; i < 5000; ++i) lim.Allow("old" + std::to_string(i));
  clock.Advance(1h);
  for (int i = 0; i < 10; ++i) lim.Allow("new" + std::to_string(i));
  EXPECT_LT(lim.Size(), 100u);
  EXPECT_FALSE(lim.Allow("new0")) << "a live key is kept";
}

}  // namespace
}  // namespace logx

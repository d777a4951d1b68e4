#include "fsync/fsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fsync/memfs.h"

namespace vantry::fsync {
namespace {

using testing::MemLocal;
using testing::MemRemote;

constexpr auto Y = CommitedYes;
constexpr auto N = CommitedNo;
constexpr auto A = CommitedAwaitingRemoteDeletion;

LocalItem ld(std::string p, CommitedFlag c, std::string etag = "") {
  return {std::move(p), true, std::move(etag), c};
}
LocalItem lf(std::string p, std::string etag, CommitedFlag c) {
  return {std::move(p), false, std::move(etag), c};
}
RemoteItem rd(std::string p, std::string etag = "") {
  return {std::move(p), true, std::move(etag)};
}
RemoteItem rf(std::string p, std::string etag) { return {std::move(p), false, std::move(etag)}; }

std::string shortCommited(const std::string& c) {
  if (c == "CommitedYes") return "Y";
  if (c == "CommitedNo") return "N";
  if (c == "CommitedAwaitingRemoteDeletion") return "A";
  return "?";
}

// "<flag> <path> <tag or -> <dir|file> L=<d|f>,<tag>,<commit>|- R=<d|f>,<tag>|-"
std::string describe(const Decision& d) {
  std::string s = ToString(d.Flag).substr(8) + " " + d.RelativePath + " " +
                  (d.RemoteValidEtag.empty() ? "-" : d.RemoteValidEtag) + " " +
                  (d.RemoteIsDir ? "dir" : "file") + " L=";
  const DecisionWhy& w = d.Why;
  s += w.LocalItemPresent ? std::string(w.LocalItemDir ? "d" : "f") + "," + w.LocalItemEtag + "," +
                                shortCommited(w.LocalItemCommited)
                          : "-";
  s += " R=";
  s +=
      w.RemoteItemPresent ? std::string(w.RemoteItemDir ? "d" : "f") + "," + w.RemoteItemEtag : "-";
  return s;
}

struct Outcome {
  std::vector<std::string> got;
  std::vector<Decision> decisions;
  Error err;
};

Outcome run(LocalItems local, RemoteItems remote, Options opts, const std::string& start = "/") {
  Outcome r;
  auto p = NewProvider(
      std::make_shared<MemLocal>(std::move(local)), std::make_shared<MemRemote>(std::move(remote)),
      [&](const Canceller&, const Decision& d) {
        r.got.push_back(describe(d));
        r.decisions.push_back(d);
        return Error();
      },
      opts);
  NeverCancelled ctx;
  r.err = start == "/" ? p->DoInitialSync(ctx) : p->CheckChanges(ctx, start);
  return r;
}

const Options kFold{true, true};
const Options kNoFold{false, false};

struct Case {
  const char* name;
  LocalItems local;
  RemoteItems remote;
  Options opts;
  std::vector<std::string> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Decisions : public ::testing::TestWithParam<Case> {};

TEST_P(Decisions, EmitsExactlyTheseInOrder) {
  const Case& c = GetParam();
  Outcome r = run(c.local, c.remote, c.opts);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.got, c.want);
}

const Case kCases[] = {
    {"EmptyTree", {}, {}, kFold, {}},
    {"InStep", {ld("/d", Y), lf("/d/f", "e1", Y)}, {rd("/d"), rf("/d/f", "e1")}, kFold, {}},
    {"RemoteOnlyDirectory",
     {},
     {rd("/d", "t0"), rf("/d/a", "e1"), rf("/d/notag", ""), rf("/d/b", "e2")},
     kFold,
     {"CreateDirLocal /d t0 dir L=- R=d,t0", "DownloadRemote /d/a e1 file L=- R=f,e1",
      "DownloadRemote /d/b e2 file L=- R=f,e2"}},
    {"DeletedRemotelyFoldsIntoOneDeletionAfterTheRest",
     {ld("/gone", Y), lf("/gone/a", "e1", Y), ld("/gone/sub", Y), lf("/gone/sub/b", "e2", Y)},
     {rf("/new", "e3")},
     kFold,
     {"DownloadRemote /new e3 file L=- R=f,e3", "DeleteLocal /gone - dir L=d,,Y R=-"}},
    {"DeletedRemotelyWithoutFoldingGoesLeavesUp",
     {ld("/gone", Y), lf("/gone/a", "e1", Y), ld("/gone/sub", Y), lf("/gone/sub/b", "e2", Y)},
     {rf("/new", "e3")},
     kNoFold,
     {"DeleteLocal /gone/sub/b e2 file L=f,e2,Y R=-", "DeleteLocal /gone/a e1 file L=f,e1,Y R=-",
      "DeleteLocal /gone/sub - dir L=d,,Y R=-", "DownloadRemote /new e3 file L=- R=f,e3",
      "DeleteLocal /gone - dir L=d,,Y R=-"}},
    {"DeletedRemotelyButHoldsLocalWork",
     {ld("/gone", Y), lf("/gone/a", "e1", Y), lf("/gone/new", "", N), lf("/gone/b", "e2", Y)},
     {},
     kFold,
     {"CreateDirRemote /gone - dir L=d,,Y R=-", "UploadLocal /gone/new - file L=f,,N R=-",
      "DeleteLocal /gone/a e1 file L=f,e1,Y R=-", "DeleteLocal /gone/b e2 file L=f,e2,Y R=-"}},
    {"LocalWorkDeepInsideRecreatesEveryLevelFirst",
     {ld("/g", Y), ld("/g/s", Y), lf("/g/s/new", "", N), lf("/g/old", "e1", Y)},
     {},
     kFold,
     {"CreateDirRemote /g - dir L=d,,Y R=-", "CreateDirRemote /g/s - dir L=d,,Y R=-",
      "UploadLocal /g/s/new - file L=f,,N R=-", "DeleteLocal /g/old e1 file L=f,e1,Y R=-"}},
    {"NewLocalDirectory",
     {ld("/n", N, "x"), lf("/n/f", "", N), ld("/n/e", N)},
     {},
     kFold,
     {"CreateDirRemote /n x dir L=d,x,N R=-", "UploadLocal /n/f - file L=f,,N R=-",
      "CreateDirRemote /n/e - dir L=d,,N R=-"}},
    {"AwaitingDeletionWithoutRemoteEntry",
     {ld("/d", A, "t"), lf("/d/f", "e1", A), lf("/g", "e2", A)},
     {},
     kFold,
     {"DeleteLocal /d t dir L=d,t,A R=-", "DeleteLocal /g e2 file L=f,e2,A R=-"}},
    {"CommittedFile",
     {lf("/changed", "e1", Y), lf("/same", "e2", Y), lf("/notag", "e3", Y)},
     {rf("/changed", "e9"), rf("/same", "e2"), rf("/notag", "")},
     kFold,
     {"DownloadRemote /changed e9 file L=f,e1,Y R=f,e9"}},
    {"UncommittedFile",
     {lf("/up", "e1", N), lf("/clash", "e2", N)},
     {rf("/up", "e1"), rf("/clash", "e8")},
     kFold,
     {"UploadLocal /up e1 file L=f,e1,N R=f,e1", "Conflict /clash e8 file L=f,e2,N R=f,e8"}},
    {"AwaitingRemoteDeletionFile",
     {lf("/del", "e1", A), lf("/restore", "e2", A), lf("/notag", "e3", A), lf("/both", "", A)},
     {rf("/del", "e1"), rf("/restore", "e7"), rf("/notag", ""), rf("/both", "")},
     kFold,
     {"DownloadRemote /restore e7 file L=f,e2,A R=f,e7",
      "DeleteRemote /del e1 file L=f,e1,A R=f,e1", "DeleteRemote /both - file L=f,,A R=f,"}},
    {"AwaitingRemoteDeletionDirectoryFolds",
     {ld("/d", A), lf("/d/a", "e1", A), ld("/d/s", A), lf("/d/s/b", "e2", A)},
     {rd("/d", "t"), rf("/d/a", "e1"), rd("/d/s", "u"), rf("/d/s/b", "e2")},
     kFold,
     {"DeleteRemote /d t dir L=d,,A R=d,t"}},
    {"AwaitingRemoteDeletionDirectoryLeavesUp",
     {ld("/d", A), lf("/d/a", "e1", A), ld("/d/s", A), lf("/d/s/b", "e2", A)},
     {rd("/d", "t"), rf("/d/a", "e1"), rd("/d/s", "u"), rf("/d/s/b", "e2")},
     kNoFold,
     {"DeleteRemote /d/s/b e2 file L=f,e2,A R=f,e2", "DeleteRemote /d/a e1 file L=f,e1,A R=f,e1",
      "DeleteRemote /d/s u dir L=d,,A R=d,u", "DeleteRemote /d t dir L=d,,A R=d,t"}},
    {"AwaitingRemoteDeletionDirectoryChangedRemotely",
     {ld("/d", A), lf("/d/a", "e1", A), lf("/d/b", "e2", A)},
     {rd("/d", "t"), rf("/d/a", "e1"), rf("/d/b", "e5"), rf("/d/c", "e6")},
     kFold,
     {"CreateDirLocal /d t dir L=d,,A R=d,t", "DownloadRemote /d/c e6 file L=- R=f,e6",
      "DownloadRemote /d/b e5 file L=f,e2,A R=f,e5", "DeleteRemote /d/a e1 file L=f,e1,A R=f,e1"}},
    {"CommittedDirectoryReplacedByRemoteFile",
     {ld("/clean", Y), lf("/clean/a", "e1", Y), ld("/dirty", Y), lf("/dirty/n", "", N),
      ld("/notag", Y)},
     {rf("/clean", "f1"), rf("/dirty", "f2"), rf("/notag", "")},
     kFold,
     {"DeleteLocalAndDownloadRemote /clean f1 file L=d,,Y R=f,f1",
      "Conflict /dirty f2 file L=d,,Y R=f,f2"}},
    {"UncommittedAgainstRemote",
     {ld("/dd", N), lf("/dd/x", "", N), ld("/df", N), lf("/fd", "e1", N)},
     {rd("/dd", "t"), rf("/dd/y", "e2"), rf("/df", "e3"), rd("/fd", "u")},
     kFold,
     {"CreateDirLocal /dd t dir L=d,,N R=d,t", "UploadLocal /dd/x - file L=f,,N R=-",
      "DownloadRemote /dd/y e2 file L=- R=f,e2", "Conflict /df e3 file L=d,,N R=f,e3",
      "Conflict /fd u dir L=f,e1,N R=d,u"}},
    {"AwaitingDeletionReplacedRemotely",
     {ld("/df", A), lf("/df/x", "e1", A), ld("/dnotag", A), lf("/fd", "e2", A)},
     {rf("/df", "e3"), rf("/dnotag", ""), rd("/fd", "u"), rf("/fd/y", "e4")},
     kFold,
     {"DownloadRemote /df e3 file L=d,,A R=f,e3", "CreateDirLocal /fd u dir L=f,e2,A R=d,u",
      "DownloadRemote /fd/y e4 file L=- R=f,e4"}},
    {"CommittedFileReplacedByRemoteDirectory",
     {lf("/f", "e1", Y)},
     {rd("/f", "u"), rf("/f/in", "e2")},
     kFold,
     {"DeleteLocalAndCreateDirLocal /f u dir L=f,e1,Y R=d,u",
      "DownloadRemote /f/in e2 file L=- R=f,e2"}},
    {"UnknownCommitStateCountsAsAwaitingDeletion",
     {lf("/x", "e1", static_cast<CommitedFlag>(7))},
     {rf("/x", "e1")},
     kFold,
     {"DeleteRemote /x e1 file L=f,e1,? R=f,e1"}},
    {"GroupOrderExportImportConflictThenHeldDeletions",
     {lf("/c-del", "e1", A), lf("/e-gone", "e2", Y), lf("/c-up", "e3", N), lf("/e-new", "", N)},
     {rf("/i-new", "e4"), rf("/c-up", "e3"), rf("/c-del", "e1")},
     kFold,
     {"UploadLocal /e-new - file L=f,,N R=-", "DownloadRemote /i-new e4 file L=- R=f,e4",
      "UploadLocal /c-up e3 file L=f,e3,N R=f,e3", "DeleteLocal /e-gone e2 file L=f,e2,Y R=-",
      "DeleteRemote /c-del e1 file L=f,e1,A R=f,e1"}},
    {"EachLocalChildPairsWithTheFirstRemoteOfItsPath",
     {lf("/a", "e1", Y), lf("/a", "e1", N)},
     {rf("/a", "e1"), rf("/a", "e2"), rf("/b", "e3"), rf("/b", "e4")},
     kFold,
     {"DownloadRemote /b e3 file L=- R=f,e3", "DownloadRemote /b e4 file L=- R=f,e4",
      "UploadLocal /a e1 file L=f,e1,N R=f,e1"}},
};

INSTANTIATE_TEST_SUITE_P(Engine, Decisions, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckChanges, ComparesOnlyBelowTheStartDirectory) {
  Outcome r = run({ld("/a", Y), lf("/a/x", "e1", Y), lf("/other", "e2", N)},
                  {rd("/a"), rf("/a/x", "e5"), rf("/a/y", "e6")}, kFold, "/a");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.got, (std::vector<std::string>{"DownloadRemote /a/y e6 file L=- R=f,e6",
                                             "DownloadRemote /a/x e5 file L=f,e1,Y R=f,e5"}));
}

TEST(Definitions, FlagTexts) {
  EXPECT_EQ(ToString(CommitedYes), "CommitedYes");
  EXPECT_EQ(ToString(CommitedNo), "CommitedNo");
  EXPECT_EQ(ToString(CommitedAwaitingRemoteDeletion), "CommitedAwaitingRemoteDeletion");
  EXPECT_EQ(ToString(static_cast<CommitedFlag>(3)), "");
  const char* names[] = {"DecisionUploadLocal",
                         "DecisionCreateDirLocal",
                         "DecisionCreateDirRemote",
                         "DecisionDownloadRemote",
                         "DecisionDeleteLocal",
                         "DecisionDeleteRemote",
                         "DecisionConflict",
                         "DecisionDeleteLocalAndCreateDirLocal",
                         "DecisionDeleteLocalAndDownloadRemote"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ToString(static_cast<DecisionFlag>(i)), names[i]);
  EXPECT_EQ(ToString(static_cast<DecisionFlag>(9)), "");
  EXPECT_EQ(ToString(static_cast<DecisionFlag>(-1)), "");
}

TEST(Definitions, WhyAsJSON) {
  RemoteItem ri = rf("/a", "e1");
  EXPECT_EQ(newDecisionWhy(nullptr, &ri).ToJSONString(),
            R"({"local_item_present":false,"local_item_dir":false,"local_item_etag":"",)"
            R"("local_item_commited":"","remote_item_present":true,"remote_item_dir":false,)"
            R"("remote_item_etag":"e1"})");
  LocalItem li = ld("/d", A, "q\"\\\n\x01");
  EXPECT_EQ(newDecisionWhy(&li, nullptr).ToJSONString(),
            R"({"local_item_present":true,"local_item_dir":true,"local_item_etag":"q\"\\\n\u0001",)"
            R"("local_item_commited":"CommitedAwaitingRemoteDeletion","remote_item_present":false,)"
            R"("remote_item_dir":false,"remote_item_etag":""})");
}

TEST(Definitions, SameIgnoresWhy) {
  LocalItem li = lf("/a", "e1", N);
  Decision a{"/a", DecisionUploadLocal, "e1", false, newDecisionWhy(&li, nullptr)};
  Decision b = a;
  b.Why = DecisionWhy{};
  EXPECT_TRUE(a.Same(b));
  for (auto change :
       std::vector<void (*)(Decision&)>{[](Decision& d) { d.RelativePath = "/b"; },
                                        [](Decision& d) { d.Flag = DecisionConflict; },
                                        [](Decision& d) { d.RemoteValidEtag = "e2"; },
                                        [](Decision& d) { d.RemoteIsDir = true; }}) {
    Decision c = a;
    change(c);
    EXPECT_FALSE(a.Same(c)) << describe(c);
  }
}

// Cancels after a number of directory visits have started.
class CountingCanceller final : public Canceller {
 public:
  explicit CountingCanceller(int allowed) : allowed_(allowed) {}
  Error Err() const override {
    if (allowed_-- > 0) return {};
    return Error("context canceled", std::string("cause-token"));
  }

 private:
  mutable int allowed_;
};

TEST(Failures, CancellationBetweenDirectoriesReturnsTheContextsError) {
  auto local = std::make_shared<MemLocal>(LocalItems{});
  auto remote = std::make_shared<MemRemote>(
      RemoteItems{rf("/a", "e1"), rd("/d"), rf("/d/x", "e2"), rf("/z", "e3")});
  std::vector<std::string> got;
  auto p = NewProvider(
      local, remote,
      [&](const Canceller&, const Decision& d) {
        got.push_back(d.RelativePath);
        return Error();
      },
      kFold);
  CountingCanceller ctx(1);  // the root visit runs, the visit of /d does not
  Error err = p->DoInitialSync(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled");
  ASSERT_NE(std::any_cast<std::string>(&err.Cause()), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(err.Cause()), "cause-token");
  EXPECT_EQ(got, (std::vector<std::string>{"/a", "/d"}));
}

TEST(Failures, CancelledDeletabilityProbeStops) {
  // The probe of /d runs with a context that cancels as soon as the probe starts.
  auto local = std::make_shared<MemLocal>(LocalItems{ld("/d", Y), lf("/d/x", "e1", Y)});
  auto remote = std::make_shared<MemRemote>(RemoteItems{rf("/d", "f1")});
  int decisions = 0;
  auto p = NewProvider(
      local, remote,
      [&](const Canceller&, const Decision&) {
        ++decisions;
        return Error();
      },
      kFold);
  CountingCanceller ctx(1);
  Error err = p->DoInitialSync(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(decisions, 0);
}

TEST(Failures, ListerErrorInASubdirectoryEndsTheWalkAfterEarlierDecisions) {
  for (bool localFails : {true, false}) {
    auto local = std::make_shared<MemLocal>(LocalItems{lf("/a", "", N), ld("/d", Y)});
    auto remote = std::make_shared<MemRemote>(RemoteItems{rd("/d"), rf("/z", "e1")});
    (localFails ? local->failOn : remote->failOn).insert("/d");
    std::vector<std::string> got;
    auto p = NewProvider(
        local, remote,
        [&](const Canceller&, const Decision& d) {
          got.push_back(d.RelativePath);
          return Error();
        },
        kFold);
    NeverCancelled ctx;
    Error err = p->DoInitialSync(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string(localFails ? "local" : "remote") + " listing failed: /d");
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/z"}));
  }
}

TEST(Failures, CallbackErrorStopsAtOnce) {
  auto local = std::make_shared<MemLocal>(LocalItems{lf("/gone", "e0", Y)});
  auto remote = std::make_shared<MemRemote>(RemoteItems{rf("/a", "e1"), rf("/b", "e2")});
  for (const char* failAt : {"/a", "/gone"}) {
    std::vector<std::string> got;
    auto p = NewProvider(
        local, remote,
        [&](const Canceller&, const Decision& d) {
          got.push_back(d.RelativePath);
          return d.RelativePath == failAt ? Error("queue closed") : Error();
        },
        kFold);
    NeverCancelled ctx;
    Error err = p->DoInitialSync(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "queue closed");
    EXPECT_EQ(got.back(), failAt);
    EXPECT_EQ(got.size(), std::string(failAt) == "/a" ? 1u : 3u);
  }
}

TEST(Failures, CallbackSeesTheCallersContext) {
  auto p = NewProvider(
      std::make_shared<MemLocal>(), std::make_shared<MemRemote>(RemoteItems{rf("/a", "e")}),
      [](const Canceller& ctx, const Decision&) { return ctx.Err(); }, kFold);
  FuncCanceller ctx([n = 0]() mutable { return n++ < 1 ? Error() : Error("stop"); });
  Error err = p->DoInitialSync(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stop");
}

struct RecheckCase {
  const char* name;
  LocalItems local;
  RemoteItems remote;
  Decision queued;
  bool ok;
};

void PrintTo(const RecheckCase& c, std::ostream* os) { *os << c.name; }

class Recheck : public ::testing::TestWithParam<RecheckCase> {};

// Both ways of reading the one entry (listing its folder, or looking it up
// directly as the product's listers do) give the same answer; the direct
// one never lists the folder, which for a folder of thousands made every
// re-check cost a whole listing.
TEST_P(Recheck, ComparesWithTheFreshDecision) {
  const RecheckCase& c = GetParam();
  for (bool direct : {false, true}) {
    auto local = std::make_shared<MemLocal>(c.local);
    auto remote = std::make_shared<MemRemote>(c.remote);
    local->direct = remote->direct = direct;
    auto p = NewProvider(
        local, remote, [](const Canceller&, const Decision&) { return Error("unexpected"); }, kFold);
    NeverCancelled ctx;
    CheckDecisionResult r = p->CheckDecision(ctx, c.queued);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.ok, c.ok) << (direct ? "looked up directly" : "listed");
    if (!direct) continue;
    const std::string parent = testing::ParentOf(c.queued.RelativePath);
    for (const auto& listed : {local->listed, remote->listed}) {
      EXPECT_EQ(std::count(listed.begin(), listed.end(), parent), 0) << "listed " << parent;
    }
  }
}

const RecheckCase kRechecks[] = {
    {"DownloadStillValid",
     {},
     {rd("/d"), rf("/d/f", "e1")},
     {"/d/f", DecisionDownloadRemote, "e1", false, {}},
     true},
    {"DownloadForATagThatChanged",
     {},
     {rd("/d"), rf("/d/f", "e2")},
     {"/d/f", DecisionDownloadRemote, "e1", false, {}},
     false},
    {"UploadOfAFileCommittedSince",
     {lf("/f", "e1", Y)},
     {rf("/f", "e1")},
     {"/f", DecisionUploadLocal, "e1", false, {}},
     false},
    {"TheRootItself", {lf("/f", "", N)}, {}, {"/", DecisionCreateDirRemote, "", true, {}}, false},
    {"CreateDirRemoteWithContents",
     {ld("/n", N), lf("/n/x", "", N), ld("/n/s", N)},
     {},
     {"/n", DecisionCreateDirRemote, "", true, {}},
     true},
    {"DiffersOnlyInWhy",
     {lf("/f", "e1", N)},
     {rf("/f", "e1")},
     {"/f", DecisionUploadLocal, "e1", false, {true, true, "zz", "CommitedYes", false, true, "q"}},
     true},
    {"FoldedDirectoryDeletion",
     {ld("/g", Y), lf("/g/a", "e1", Y), lf("/g/b", "e2", A)},
     {},
     {"/g", DecisionDeleteLocal, "", true, {}},
     true},
    {"HeldDeletionOfAFileDeepDown",
     {ld("/d", Y), lf("/d/f", "e1", A)},
     {rd("/d"), rf("/d/f", "e1")},
     {"/d/f", DecisionDeleteRemote, "e1", false, {}},
     true},
    {"CleanFileReplacedByRemoteDirectory",
     {lf("/f", "e1", Y)},
     {rd("/f", "u"), rf("/f/x", "e2")},
     {"/f", DecisionDeleteLocalAndCreateDirLocal, "u", true, {}},
     true},
    {"OtherFlagForThePath",
     {lf("/f", "e1", N)},
     {rf("/f", "e2")},
     {"/f", DecisionUploadLocal, "e1", false, {}},
     false},
};

INSTANTIATE_TEST_SUITE_P(Engine, Recheck, ::testing::ValuesIn(kRechecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Recheck, ListerErrorOrCancellationKeepsTheDecision) {
  auto local = std::make_shared<MemLocal>(LocalItems{ld("/d", N)});
  auto remote = std::make_shared<MemRemote>();
  local->failOn.insert("/d");
  auto p = NewProvider(
      local, remote, [](const Canceller&, const Decision&) { return Error(); }, kFold);
  Decision d{"/d", DecisionCreateDirRemote, "", true, {}};
  NeverCancelled ctx;
  CheckDecisionResult r = p->CheckDecision(ctx, d);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.ok);

  local->failOn.clear();
  CountingCanceller cancelled(0);
  r = p->CheckDecision(cancelled, d);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "context canceled");
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace vantry::fsync

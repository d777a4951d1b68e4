// The walk on trees far deeper than a thread's stack could recurse through: the service
// chooses the depth, and Windows gives a thread 1 MiB of stack.
#include <gtest/gtest.h>

#include <string>

#include "fsync/fsync.h"
#include "x/sysx/sysx.h"

namespace vantry::fsync {
namespace {

// Level k's path is 2k bytes, so the listers alone copy depth²/2 bytes: under the sanitizers,
// whose checked copies are slow, and under Wine, whose heap makes those copies take many
// minutes, the chain is shorter, yet still five times what recursion survived on this stack.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr size_t kDepth = 10000;
#else
constexpr size_t kDepth = 100000;
#endif
constexpr size_t kWindowsStack = 1 << 20;

// A chain of folders "/d/d/.../d" kDepth levels deep, listed on demand: a tree holding every
// level's path would take gigabytes.
size_t levelOf(const std::string& p) { return p == "/" ? 0 : p.size() / 2; }
std::string childOf(const std::string& p) { return (p == "/" ? "" : p) + "/d"; }

class ChainLocal final : public LocalFS {
 public:
  ChainLocal(bool present, CommitedFlag c) : present_(present), c_(c) {}
  Error GetChildren(const std::string& p, LocalItems& out) override {
    if (present_ && levelOf(p) < kDepth) out.push_back({childOf(p), true, "", c_});
    return {};
  }

 private:
  bool present_;
  CommitedFlag c_;
};

class ChainRemote final : public RemoteFS {
 public:
  explicit ChainRemote(bool present) : present_(present) {}
  Error GetChildren(const std::string& p, RemoteItems& out) override {
    if (present_ && levelOf(p) < kDepth) out.push_back({childOf(p), true, "tag"});
    return {};
  }

 private:
  bool present_;
};

struct ChainCase {
  const char* name;
  bool local;
  CommitedFlag commited;
  bool remote;
  size_t decisions;        // expected count
  DecisionFlag flag;       // of every decision
  size_t firstPathLength;  // of the first decision; each next one is a level deeper
};

const ChainCase kChains[] = {
    // A new remote tree: one folder to create per level, parents first.
    {"RemoteOnly", false, CommitedYes, true, kDepth, DecisionCreateDirLocal, 2},
    // In step on both sides: every level matched, nothing to do.
    {"InStep", true, CommitedYes, true, 0, DecisionCreateDirLocal, 0},
    // Deleted remotely: the whole chain folds into one local deletion of its top.
    {"DeletedRemotely", true, CommitedYes, false, 1, DecisionDeleteLocal, 2},
    // Deleted locally: one remote deletion of its top.
    {"DeletedLocally", true, CommitedAwaitingRemoteDeletion, true, 1, DecisionDeleteRemote, 2},
    // New locally: one folder to create remotely per level.
    {"LocalOnly", true, CommitedNo, false, kDepth, DecisionCreateDirRemote, 2},
};

class DeepChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(DeepChain, WalksOnAOneMiBStack) {
  const ChainCase& c = GetParam();
  size_t count = 0;
  std::string wrong;
  auto p = NewProvider(
      std::make_shared<ChainLocal>(c.local, c.commited), std::make_shared<ChainRemote>(c.remote),
      [&](const Canceller&, const Decision& d) {
        size_t want = c.firstPathLength + 2 * count++;
        if (wrong.empty() && (d.Flag != c.flag || d.RelativePath.size() != want)) {
          wrong = ToString(d.Flag) + " at a path of " + std::to_string(d.RelativePath.size()) +
                  " bytes, decision " + std::to_string(count);
        }
        return Error();
      },
      Options{true, true});
  NeverCancelled ctx;
  Error err;
  ASSERT_FALSE(sysx::RunOnThreadWithStack(kWindowsStack, [&] { err = p->DoInitialSync(ctx); }));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(count, c.decisions);
  EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Engine, DeepChain, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

// The re-check of the deepest folder walks only its parent's listing.
TEST(DeepChain, RecheckAtTheBottom) {
  auto p = NewProvider(std::make_shared<ChainLocal>(false, CommitedYes),
                       std::make_shared<ChainRemote>(true),
                       [](const Canceller&, const Decision&) { return Error(); }, Options{});
  Decision d;
  for (size_t i = 0; i < kDepth; ++i) d.RelativePath += "/d";
  d.Flag = DecisionCreateDirLocal;
  d.RemoteValidEtag = "tag";
  d.RemoteIsDir = true;
  NeverCancelled ctx;
  CheckDecisionResult r;
  ASSERT_FALSE(sysx::RunOnThreadWithStack(kWindowsStack, [&] { r = p->CheckDecision(ctx, d); }));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.ok);
}

}  // namespace
}  // namespace vantry::fsync

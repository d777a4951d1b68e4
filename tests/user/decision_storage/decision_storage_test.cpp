// The decision queue store: the ancestor rule, settling by the three fields,
// subtree drops, replacement during execution, the count and its reporter,
// cancellation while waiting for the lock, and the rule under concurrent
// takers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "user/decision_storage/decision_storage.h"

namespace decision_storage {
namespace {

using namespace std::chrono_literals;
using fsync::Decision;

Decision D(std::string path, fsync::DecisionFlag flag = fsync::DecisionDownloadRemote, std::string etag = "e1") {
  Decision d;
  d.RelativePath = std::move(path);
  d.Flag = flag;
  d.RemoteValidEtag = std::move(etag);
  return d;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<logx::MemorySink>();
    logx::Config cfg;
    cfg.level = logx::Level::Debug;
    cfg.sinks = {sink};
    s = New(ctx, logx::Logger(cfg), "sub");
  }

  void Add(const Decision& d) { ASSERT_FALSE(s->Add(ctx, d)); }
  // The path handed out next, or "none".
  std::string Next() {
    auto r = s->GetNext(ctx);
    if (!r) {
      EXPECT_TRUE(r.error().SameAs(ErrNoNextDecision())) << r.error().Text();
      return "none";
    }
    return r->RelativePath;
  }
  void Succeed(const Decision& d) { ASSERT_FALSE(s->Succeed(ctx, d)); }
  void Failed(const Decision& d) { ASSERT_FALSE(s->Failed(ctx, d)); }
  size_t Lines(std::string_view msg) {
    size_t n = 0;
    for (auto& l : sink->Lines()) n += l.find("\t" + std::string(msg) + "\t") != std::string::npos;
    return n;
  }

  contextx::Context ctx = contextx::Background();
  std::shared_ptr<logx::MemorySink> sink;
  std::shared_ptr<Handle> s;
};

TEST_F(Store, ParentBeforeChild) {
  Add(D("/a", fsync::DecisionCreateDirLocal));
  Add(D("/a/b"));
  EXPECT_EQ(s->Length(), 2);
  EXPECT_EQ(Next(), "/a");
  EXPECT_EQ(Next(), "none") << "/a/b waits while /a is in progress";
  Succeed(D("/a", fsync::DecisionCreateDirLocal));
  EXPECT_EQ(Lines("Deleting child"), 0u) << "/a still has a child";
  EXPECT_EQ(Next(), "/a/b");
  Succeed(D("/a/b"));
  EXPECT_EQ(s->Length(), 0);
  EXPECT_EQ(Next(), "none");
  ASSERT_EQ(Lines("Deleting child"), 1u);
  std::string line;
  for (auto& l : sink->Lines()) {
    if (l.find("Deleting child") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(R"("parent":"root","child":"a")"), std::string::npos) << line;
}

TEST_F(Store, OnlyADeepPath) {
  Add(D("/a/b/c"));
  EXPECT_EQ(Next(), "/a/b/c") << "the intermediate nodes hold nothing";
  Succeed(D("/a/b/c"));
  EXPECT_EQ(Lines("Deleting child"), 1u) << "the empty chain goes at once";
  Add(D("/a/x"));
  EXPECT_EQ(Next(), "/a/x");
}

// Paths with empty segments or without the leading "/": a path and what is
// below it land in one branch, and a settle finds the node of its add,
// whether the decision was handed out or is still pending.
TEST_F(Store, OddPathsKeepTheirPlace) {
  for (const char* p : {"/a", "a", "//a", "/a/", "/a//b", "x/y"}) {
    SCOPED_TRACE(p);
    Add(D(p));
    Add(D(std::string(p) + "/in"));
    EXPECT_EQ(Next(), p);
    EXPECT_EQ(Next(), "none") << "what is below waits";
    Succeed(D(p));
    EXPECT_EQ(s->Length(), 1);
    Failed(D(std::string(p) + "/in"));
    EXPECT_EQ(s->Length(), 0);
    EXPECT_EQ(Next(), "none");
  }
}

TEST_F(Store, FailedDropsTheSubtree) {
  Add(D("/a", fsync::DecisionCreateDirLocal));
  Add(D("/a/b"));
  Add(D("/a/c/d"));
  Add(D("/z"));
  EXPECT_EQ(s->Length(), 4);
  EXPECT_EQ(Next(), "/a");
  Failed(D("/a", fsync::DecisionCreateDirLocal));
  EXPECT_EQ(s->Length(), 1);
  EXPECT_EQ(Next(), "/z");
  EXPECT_EQ(Next(), "none");
}

TEST_F(Store, SettlingMatchesThreeFields) {
  Add(D("/a"));
  Decision again = D("/a");
  again.Why.RemoteItemPresent = true;
  Add(again);
  EXPECT_EQ(s->Length(), 1) << "the same path twice counts once";
  auto got = s->GetNext(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Why.RemoteItemPresent) << "the later decision replaced the first";

  struct Case {
    const char* name;
    Decision d;
  };
  Decision otherDir = D("/a");
  otherDir.RemoteIsDir = true;
  for (const Case& c : {Case{"etag", D("/a", fsync::DecisionDownloadRemote, "e2")},
                        Case{"flag", D("/a", fsync::DecisionDeleteLocal)}, Case{"dir", otherDir},
                        Case{"path", D("/b")}}) {
    Succeed(c.d);
    Failed(c.d);
    EXPECT_EQ(s->Length(), 1) << c.name;
  }
  Decision whyOnly = D("/a");
  whyOnly.Why.LocalItemPresent = true;
  Succeed(whyOnly);
  EXPECT_EQ(s->Length(), 0) << "Why is not compared";
}

TEST_F(Store, SiblingsRunTogether) {
  Add(D("/a"));
  Add(D("/b"));
  Add(D("/c/d"));
  std::set<std::string> got{Next(), Next(), Next()};
  EXPECT_EQ(got, (std::set<std::string>{"/a", "/b", "/c/d"}));
  EXPECT_EQ(Next(), "none");
}

// A different decision for a path in progress waits for it, then runs.
TEST_F(Store, ReplacementDuringExecution) {
  Add(D("/a", fsync::DecisionCreateDirLocal));
  EXPECT_EQ(Next(), "/a");
  Add(D("/a", fsync::DecisionDeleteLocal));
  Add(D("/a/b"));
  EXPECT_EQ(s->Length(), 2);
  EXPECT_EQ(Next(), "none") << "never two decisions of one path at once";
  Succeed(D("/a", fsync::DecisionDeleteLocal));
  EXPECT_EQ(s->Length(), 2) << "the waiting replacement was not handed out";
  Succeed(D("/a", fsync::DecisionCreateDirLocal));
  EXPECT_EQ(s->Length(), 2);
  auto got = s->GetNext(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Flag, fsync::DecisionDeleteLocal);
  EXPECT_EQ(Next(), "none") << "/a/b waits for the replacement too";

  // Failing the one in progress drops what is below and lets a waiting
  // replacement run.
  Add(D("/a", fsync::DecisionCreateDirRemote));
  Failed(D("/a", fsync::DecisionDeleteLocal));
  EXPECT_EQ(s->Length(), 1);
  got = s->GetNext(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Flag, fsync::DecisionCreateDirRemote);

  // The same work added again while in progress is settled as usual.
  Add(D("/a", fsync::DecisionCreateDirRemote));
  Succeed(D("/a", fsync::DecisionCreateDirRemote));
  EXPECT_EQ(s->Length(), 0);
}

// A folder decision added while something below it runs is handed out (the
// rule looks at ancestors); failing it keeps the running child counted and
// blocks a second decision of the child's path until the first is settled.
TEST_F(Store, FailedKeepsDecisionsInProgressBelow) {
  Add(D("/a/b"));
  EXPECT_EQ(Next(), "/a/b");
  Add(D("/a", fsync::DecisionDeleteLocal));
  Add(D("/a/c"));
  EXPECT_EQ(Next(), "/a");
  Failed(D("/a", fsync::DecisionDeleteLocal));
  EXPECT_EQ(s->Length(), 1);
  Add(D("/a/b", fsync::DecisionDeleteRemote));
  EXPECT_EQ(Next(), "none");
  Succeed(D("/a/b"));
  EXPECT_EQ(Next(), "/a/b");
  Succeed(D("/a/b", fsync::DecisionDeleteRemote));
  EXPECT_EQ(s->Length(), 0);
}

// A folder of thousands of files settled in random order, with some added
// again on the way: every lookup still finds its node as the folder's index
// grows and shrinks, and an emptied store takes decisions again.
TEST_F(Store, ALargeFolderGrowsAndShrinks) {
  constexpr int kFiles = 3000;
  auto file = [](int i, const char* etag = "e1") {
    return D("/big/f" + std::to_string(i), fsync::DecisionDownloadRemote, etag);
  };
  Add(D("/big", fsync::DecisionCreateDirLocal));
  for (int i = 0; i < kFiles; ++i) Add(file(i));
  Add(D("/big/sub/x"));
  EXPECT_EQ(Next(), "/big");
  Succeed(D("/big", fsync::DecisionCreateDirLocal));
  std::set<std::string> out;
  for (std::string p = Next(); p != "none"; p = Next()) out.insert(p);
  ASSERT_EQ(out.size(), kFiles + 1u);

  std::vector<int> order(kFiles);
  for (int i = 0; i < kFiles; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  int64_t left = kFiles + 1;
  for (size_t k = 0; k < order.size(); ++k) {
    int i = order[k];
    Succeed(file(i, "other"));
    ASSERT_EQ(s->Length(), left) << "a different etag settles nothing: f" << i;
    Succeed(file(i));
    ASSERT_EQ(s->Length(), --left) << "f" << i;
    if (k % 500 == 0) {
      // Added again once settled: pending, and handed out on its own.
      Add(file(i, "e2"));
      ASSERT_EQ(Next(), "/big/f" + std::to_string(i));
      Failed(file(i, "e2"));
      ASSERT_EQ(s->Length(), left);
    }
  }
  Succeed(D("/big/sub/x"));
  EXPECT_EQ(s->Length(), 0);
  EXPECT_EQ(Next(), "none");
  Add(D("/big/f1"));
  EXPECT_EQ(Next(), "/big/f1");
}

TEST_F(Store, NewItemSignals) {
  std::optional<Signal> sig;
  EXPECT_FALSE(s->NewItem().TryRecv(sig));
  Add(D("/a"));
  Add(D("/b"));
  EXPECT_TRUE(s->NewItem().TryRecv(sig));
  EXPECT_FALSE(s->NewItem().TryRecv(sig)) << "signals merge";
  EXPECT_EQ(Next(), "/a");
  EXPECT_TRUE(s->NewItem().TryRecv(sig)) << "a hand-out tells the next taker to look";
  EXPECT_EQ(Next(), "/b");
  EXPECT_TRUE(s->NewItem().TryRecv(sig));
  EXPECT_EQ(Next(), "none");
  EXPECT_FALSE(s->NewItem().TryRecv(sig));
  Succeed(D("/a"));
  EXPECT_TRUE(s->NewItem().TryRecv(sig));
  Failed(D("/nothing"));
  EXPECT_TRUE(s->NewItem().TryRecv(sig)) << "even a settle that changed nothing";
}

TEST_F(Store, CancelledWhileWaitingForTheLock) {
  auto release = HoldLockForTest(*s);
  auto [c, cancel] = contextx::WithCancel(ctx);
  std::vector<errx::Error> errs(4);
  std::vector<std::thread> ts;
  ts.emplace_back([&, c = c] { errs[0] = s->Add(c, D("/a")); });
  ts.emplace_back([&, c = c] { errs[1] = s->GetNext(c).error(); });
  ts.emplace_back([&, c = c] { errs[2] = s->Succeed(c, D("/a")); });
  ts.emplace_back([&, c = c] { errs[3] = s->Failed(c, D("/a")); });
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; either way the result is the same
  cancel();
  for (auto& t : ts) t.join();
  for (auto& e : errs) EXPECT_TRUE(e.Is(contextx::Canceled())) << e.Text();
  release();
  EXPECT_EQ(s->Length(), 0) << "nothing stored";
  EXPECT_EQ(Next(), "none");
}

TEST(StoreReporter, EverySecondOnTheClock) {
  syncx::FakeClock clock;
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  std::mutex mu;
  std::vector<int64_t> seen;
  auto s = New(ctx, logx::Logger(), "sub", [&](int64_t n) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(n);
  }, Options{&clock});
  ASSERT_FALSE(s->Add(ctx, D("/a")));
  ASSERT_FALSE(s->Add(ctx, D("/b/c")));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitForTimers(1));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(seen, std::vector<int64_t>{2});
  }
  cancel();
  s.reset();  // waits for the reporter
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen.size(), 1u);
}

// Takers that take and run decisions until the adder is done and the store
// empty; run(decision, taker) settles each.
void RunTakers(Handle& s, int n, const std::atomic<bool>& addsDone,
               const std::function<void(const Decision&, int)>& run) {
  auto ctx = contextx::Background();
  std::vector<std::thread> takers;
  for (int t = 0; t < n; ++t) {
    takers.emplace_back([&, t] {
      for (;;) {
        auto got = s.GetNext(ctx);
        if (got) {
          run(*got, t);
          continue;
        }
        if (addsDone && s.Length() == 0) return;
        std::optional<Signal> sig;
        syncx::Timer tick(syncx::RealClock(), 5ms);
        syncx::Select(syncx::Recv(s.NewItem(), sig), syncx::OnEvent(tick.C()));
      }
    });
  }
  for (auto& t : takers) t.join();
}

bool IsAncestor(const std::string& a, const std::string& p) {
  return p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '/';
}

// Takers race an adder that adds a tree parent first. Whenever a path is
// handed out, nothing above it is in progress and every decision added
// above it has been settled; the path itself is not already running.
TEST(StoreConcurrent, AncestorRuleUnderConcurrentTakers) {
  const char* seedEnv = std::getenv("STORE_SEED");
  const uint64_t seed = seedEnv ? std::strtoull(seedEnv, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("STORE_SEED=" + std::to_string(seed));
  auto ctx = contextx::Background();
  auto s = New(ctx, logx::Logger(), "sub");

  std::vector<std::string> paths;
  for (int a = 0; a < 6; ++a) {
    std::string pa = "/d" + std::to_string(a);
    paths.push_back(pa);
    for (int b = 0; b < 6; ++b) {
      std::string pb = pa + "/d" + std::to_string(b);
      paths.push_back(pb);
      for (int f = 0; f < 25; ++f) paths.push_back(pb + "/f" + std::to_string(f));
    }
  }

  std::mutex mu;
  std::set<std::string> added, settled, running;
  std::vector<std::string> violations;
  std::atomic<bool> addsDone{false};
  std::atomic<int> handedOut{0};

  std::thread adder([&] {
    std::mt19937_64 rng(seed);
    for (const auto& p : paths) {
      {
        std::lock_guard<std::mutex> l(mu);
        added.insert(p);
      }
      Decision d = D(p, p.find("/f") == std::string::npos ? fsync::DecisionCreateDirLocal : fsync::DecisionDownloadRemote);
      ASSERT_FALSE(s->Add(ctx, d));
      if (rng() % 64 == 0) std::this_thread::yield();
    }
    addsDone = true;
  });

  std::vector<std::mt19937_64> rngs;
  for (int t = 0; t < 16; ++t) rngs.emplace_back(seed + 1 + t);
  RunTakers(*s, 16, addsDone, [&](const Decision& got, int t) {
    std::mt19937_64& rng = rngs[t];
    const std::string p = got.RelativePath;
    {
      std::lock_guard<std::mutex> l(mu);
      if (running.count(p)) violations.push_back("twice at once: " + p);
      for (auto& r : running) {
        if (IsAncestor(r, p)) violations.push_back(p + " under running " + r);
      }
      for (auto& a : added) {
        if (IsAncestor(a, p) && !settled.count(a)) violations.push_back(p + " under pending " + a);
      }
      running.insert(p);
    }
    ++handedOut;
    if (rng() % 4 == 0) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> l(mu);
      running.erase(p);
      settled.insert(p);
    }
    // Failing a folder would drop decisions the oracle cannot track; that is
    // covered above.
    if (p.find("/f") != std::string::npos && rng() % 20 == 0) {
      ASSERT_FALSE(s->Failed(ctx, got));
    } else {
      ASSERT_FALSE(s->Succeed(ctx, got));
    }
  });
  adder.join();
  EXPECT_EQ(s->Length(), 0);
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
  EXPECT_GT(handedOut.load(), 0);
}

// Decisions of the same few paths added again and again, with a different
// flag each time, while takers run them: never two of one path at once, and
// the store ends empty.
TEST(StoreConcurrent, OnePathNeverRunsTwice) {
  auto ctx = contextx::Background();
  auto s = New(ctx, logx::Logger(), "sub");
  std::mutex mu;
  std::set<std::string> running;
  std::atomic<int> violations{0};
  std::atomic<bool> addsDone{false};
  std::thread adder([&] {
    for (int i = 0; i < 20000; ++i) {
      std::string p = "/p" + std::to_string(i % 7) + (i % 3 ? "/x" : "");
      ASSERT_FALSE(s->Add(ctx, D(p, fsync::DecisionFlag(i % 9))));
    }
    addsDone = true;
  });
  RunTakers(*s, 8, addsDone, [&](const Decision& got, int) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!running.insert(got.RelativePath).second) ++violations;
    }
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> l(mu);
      running.erase(got.RelativePath);
    }
    ASSERT_FALSE(s->Succeed(ctx, got));
  });
  adder.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(s->Length(), 0);
}

}  // namespace
}  // namespace decision_storage

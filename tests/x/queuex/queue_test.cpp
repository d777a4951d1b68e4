#include "x/queuex/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "user/tools/tools.h"

using namespace std::chrono_literals;

namespace queuex {
namespace {

// An item whose key and payload differ, to see which addition came out.
struct KV {
  std::string k;
  int v;
  const std::string& Key() const { return k; }
  int Value() const { return v; }
};

class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queue<KV>> Make(syncx::Duration delay, bool keep = false) {
    return NewQueue<KV>(ctx_, Options{delay, keep}, clock_);
  }
  // Everything that can be received right now, as "key=value".
  static std::vector<std::string> Drain(Queue<KV>& q) {
    std::vector<std::string> out;
    std::optional<KV> it;
    while (q.TryRecv(it)) out.push_back(it->k + "=" + std::to_string(it->v));
    return out;
  }
  void Add(Queue<KV>& q, std::string k, int v) { ASSERT_FALSE(q.Add(ctx_, KV{std::move(k), v})); }

  syncx::FakeClock clock_;
  contextx::Context ctx_;
  using V = std::vector<std::string>;
};

TEST_F(QueueTest, ZeroDelayHandsOutAtOnceAndCountsTheWaitingItem) {
  auto q = Make(0s);
  Add(*q, "a", 1);
  Add(*q, "b", 2);
  EXPECT_EQ(q->Len(), 2u);
  EXPECT_EQ(Drain(*q), (V{"a=1", "b=2"}));
  EXPECT_EQ(q->Len(), 0u);
}

TEST_F(QueueTest, ReAddMovesKeyBackAndRestartsItsDelay) {
  auto q = Make(5s);
  Add(*q, "a", 1);
  clock_.Advance(1s);
  Add(*q, "b", 2);
  clock_.Advance(1s);
  Add(*q, "a", 3);  // t=2: a now due at 7, behind b (due at 6)
  clock_.Advance(3s);  // t=5
  EXPECT_EQ(Drain(*q), V{});
  clock_.Advance(1s);  // t=6
  EXPECT_EQ(Drain(*q), V{"b=2"});
  clock_.Advance(999ms);
  EXPECT_EQ(Drain(*q), V{});
  clock_.Advance(1ms);  // t=7
  EXPECT_EQ(Drain(*q), V{"a=3"});
}

TEST_F(QueueTest, KeepPreviousDelayKeepsPlaceAndDueTimeButTakesNewPayload) {
  auto q = Make(5s, true);
  Add(*q, "a", 1);
  Add(*q, "b", 2);
  clock_.Advance(3s);
  Add(*q, "a", 9);
  clock_.Advance(1999ms);
  EXPECT_EQ(Drain(*q), V{});
  clock_.Advance(1ms);  // 5 s after the first addition
  EXPECT_EQ(Drain(*q), (V{"a=9", "b=2"}));
}

TEST_F(QueueTest, ConstantReAddingNeverComesOutUntilAPause) {
  auto q = Make(2s);
  for (int i = 0; i < 10; ++i) {
    Add(*q, "a", i);
    clock_.Advance(1s);
    EXPECT_EQ(Drain(*q), V{});
  }
  clock_.Advance(1s);
  EXPECT_EQ(Drain(*q), V{"a=9"});
}

// Re-adding the key of the item waiting unreceived in the hand-out slot drops
// it and waits a full delay again, whatever KeepPreviousDelay says.
TEST_F(QueueTest, ReAddSupersedesTheHandedOutItem) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    auto q = Make(5s, keep);
    Add(*q, "a", 1);
    clock_.Advance(5s);  // a(1) is due and sits in the slot
    EXPECT_EQ(q->Len(), 1u);
    Add(*q, "a", 2);
    EXPECT_EQ(q->Len(), 1u);
    clock_.Advance(4s);
    EXPECT_EQ(Drain(*q), V{});
    clock_.Advance(1s);
    EXPECT_EQ(Drain(*q), V{"a=2"});
  }
}

TEST_F(QueueTest, OtherKeyLeavesTheHandedOutItemInPlace) {
  auto q = Make(5s);
  Add(*q, "a", 1);
  clock_.Advance(5s);
  Add(*q, "b", 2);
  EXPECT_EQ(Drain(*q), V{"a=1"});
  clock_.Advance(5s);
  EXPECT_EQ(Drain(*q), V{"b=2"});
}

TEST_F(QueueTest, AFrontEntryNotYetDueHoldsBackTheRest) {
  auto q = Make(3s);
  Add(*q, "a", 1);
  clock_.Advance(1s);
  Add(*q, "b", 2);
  clock_.Advance(2s);
  EXPECT_EQ(Drain(*q), V{"a=1"});
  clock_.Advance(1s);
  EXPECT_EQ(Drain(*q), V{"b=2"});
}

TEST_F(QueueTest, UniqueItemsNeverCollapse) {
  auto q = NewQueue<uniqueQueueItem<std::string>>(ctx_, Options{1s, false}, clock_);
  for (int i = 0; i < 2; ++i) {
    auto it = NewUniqueQueueItem<std::string>("same");
    ASSERT_TRUE(it.ok());
    EXPECT_EQ(it->Key().size(), 36u);
    ASSERT_FALSE(q->Add(ctx_, *it));
  }
  clock_.Advance(1s);
  std::optional<uniqueQueueItem<std::string>> a, b, c;
  ASSERT_TRUE(q->TryRecv(a));
  ASSERT_TRUE(q->TryRecv(b));
  EXPECT_FALSE(q->TryRecv(c));
  EXPECT_NE(a->Key(), b->Key());
  EXPECT_EQ(a->Value(), "same");
}

TEST_F(QueueTest, StringItemsAreTheirOwnKey) {
  auto q = NewQueue<tools::StringQueueItem>(ctx_, Options{}, clock_);
  ASSERT_FALSE(q->Add(ctx_, {"/home/a"}));
  ASSERT_FALSE(q->Add(ctx_, {"/home/a"}));
  EXPECT_EQ(q->Len(), 1u);
  auto got = q->Recv(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value(), "/home/a");
}

TEST_F(QueueTest, BlockedConsumerWakesWhenTheClockReachesTheDueTime) {
  auto q = Make(10s);
  std::atomic<int> got{-1};
  std::thread consumer([&] {
    auto it = q->Recv(ctx_);
    got = it ? it->v : -2;
  });
  Add(*q, "a", 7);
  clock_.Advance(9s);
  EXPECT_EQ(got.load(), -1);
  clock_.Advance(1s);
  consumer.join();
  EXPECT_EQ(got.load(), 7);
}

TEST_F(QueueTest, CancellationOfEitherContextEndsAdd) {
  auto [qctx, cancelQueue] = contextx::WithCancel(ctx_);
  auto q = NewQueue<KV>(qctx, Options{}, clock_);
  auto [callerCtx, cancelCaller] = contextx::WithCancel(ctx_);
  cancelCaller();
  EXPECT_TRUE(q->Add(callerCtx, KV{"a", 1}).Is(contextx::Canceled()));

  ASSERT_FALSE(q->Add(ctx_, KV{"b", 1}));
  cancelQueue();
  EXPECT_TRUE(q->Add(ctx_, KV{"c", 1}).Is(contextx::Canceled()));
  std::optional<KV> it;
  EXPECT_FALSE(q->TryRecv(it));  // abandoned once the queue is stopped
}

TEST_F(QueueTest, ConsumerWatchingItsContextLeavesOnCancel) {
  auto q = Make(0s);
  auto [cctx, cancel] = contextx::WithCancel(ctx_);
  std::thread t([&] { EXPECT_FALSE(q->Recv(cctx)); });
  cancel();
  t.join();
}

// A Select case for steering a consumer: on its second Try it sets `signal`
// (placed last, the Select is then registered and has looked at the queue);
// from try `fireFrom` on it fires.
struct Steer {
  syncx::Event* signal;
  int fireFrom;
  int tries = 0;
  bool Try() {
    if (++tries == 2 && signal) signal->Set();
    return tries >= fireFrom;
  }
  void Register(syncx::Waiter*) {}
  void Unregister(syncx::Waiter*, bool) {}
};
constexpr int kNever = 1 << 30;

// The consumer woken for an item leaves through another case: the next
// waiting consumer must be woken for it.
TEST_F(QueueTest, ConsumerLeavingWithoutTheItemHandsTheWakeUpOn) {
  auto q = Make(0s);
  syncx::Event aIn, bIn, bDone;
  std::optional<KV> va, vb;
  int aFired = -1;
  std::thread a([&] {
    aFired = syncx::Select(Steer{nullptr, 3}, syncx::Recv(*q, va), Steer{&aIn, kNever});
  });
  aIn.Wait();
  std::thread b([&] {
    syncx::Select(syncx::Recv(*q, vb), Steer{&bIn, kNever});
    bDone.Set();
  });
  bIn.Wait();
  Add(*q, "a", 1);
  a.join();
  EXPECT_EQ(aFired, 0);
  EXPECT_FALSE(va);
  syncx::Timer guard(syncx::RealClock(), 10s);  // a lost wake-up would leave b asleep
  const bool woken = syncx::Select(syncx::OnEvent(bDone), syncx::OnEvent(guard.C())) == 0;
  if (!woken) Add(*q, "unblock", 0);
  b.join();
  EXPECT_TRUE(woken);
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->v, 1);
}

// Producers with their own keys, consumers racing: no value twice, and the
// last value of every key always comes out (supersession drops only older).
TEST(QueueStress, NothingLostOrDuplicated) {
  constexpr int kProducers = 8, kConsumers = 8, kKeysEach = 16, kAddsEach = 3200;  // a multiple of kKeysEach
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  auto q = NewQueue<KV>(ctx, Options{});
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::atomic<bool> producing{true};
  std::vector<std::thread> ts;
  for (int c = 0; c < kConsumers; ++c) {
    ts.emplace_back([&] {
      std::map<std::string, std::vector<int>> mine;
      for (;;) {
        std::optional<KV> it;
        if (!q->TryRecv(it)) {
          if (!producing && q->Len() == 0) break;
          std::this_thread::yield();
          continue;
        }
        mine[it->k].push_back(it->v);
      }
      std::lock_guard<std::mutex> l(mu);
      for (auto& [k, v] : mine) seen[k].insert(seen[k].end(), v.begin(), v.end());
    });
  }
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p) {
    ps.emplace_back([&, p] {
      for (int i = 0; i < kAddsEach; ++i) {
        ASSERT_FALSE(q->Add(ctx, KV{"p" + std::to_string(p) + "k" + std::to_string(i % kKeysEach), i}));
      }
    });
  }
  for (auto& t : ps) t.join();
  producing = false;
  for (auto& t : ts) t.join();
  ASSERT_EQ(seen.size(), size_t(kProducers * kKeysEach));
  for (auto& [k, vals] : seen) {
    std::set<int> uniq(vals.begin(), vals.end());
    EXPECT_EQ(uniq.size(), vals.size()) << k;
    int key = std::stoi(k.substr(k.find('k') + 1));
    EXPECT_EQ(*uniq.rbegin(), kAddsEach - kKeysEach + key) << k;
  }
  cancel();
}

// Blocked consumers are woken by additions, by the timer (with a delay), and
// by each other when one leaves with an item still due; through Recv and
// through a Select of their own.
TEST(QueueStress, BlockingConsumersGetEveryUniqueItemOnce) {
  constexpr int kProducers = 8, kConsumers = 8, kEach = 4000;
  struct Case {
    const char* name;
    bool viaSelect;
    syncx::Duration delay;
  };
  for (const Case& tc : {Case{"Recv", false, 0s}, Case{"Select", true, 0s}, Case{"Recv, 1 ms delay", false, 1ms},
                         Case{"Select, 1 ms delay", true, 1ms}}) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
    auto q = NewQueue<KV>(ctx, Options{tc.delay});
    std::atomic<int> received{0};
    std::vector<std::atomic<int>> counts(kProducers * kEach);
    std::vector<std::thread> ts;
    for (int c = 0; c < kConsumers; ++c) {
      ts.emplace_back([&, ctx = ctx, cancel = cancel] {
        for (;;) {
          std::optional<KV> it;
          if (tc.viaSelect) {
            if (syncx::Select(syncx::Recv(q->Queue(), it), syncx::OnEvent(ctx.Done())) == 1) return;
          } else {
            it = q->Recv(ctx);
            if (!it) return;
          }
          counts[it->v]++;
          if (++received == kProducers * kEach) cancel();
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, p, ctx = ctx] {
        for (int i = 0; i < kEach; ++i) {
          int v = p * kEach + i;
          ASSERT_FALSE(q->Add(ctx, KV{std::to_string(v), v}));
        }
      });
    }
    for (auto& t : ts) t.join();
    for (auto& c : counts) ASSERT_EQ(c.load(), 1);
  }
}

}  // namespace
}  // namespace queuex

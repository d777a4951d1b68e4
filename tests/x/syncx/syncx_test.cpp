#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "x/contextx/context.h"
#include "x/syncx/chan.h"
#include "x/syncx/clock.h"
#include "x/syncx/select.h"
#include "x/syncx/slotlock.h"
#include "x/syncx/sync.h"

using namespace std::chrono_literals;

namespace syncx {
namespace {

TEST(Chan, BoundedFifoWithClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), Chan<int>::kSent);
  EXPECT_EQ(ch.TrySend(2), Chan<int>::kSent);
  EXPECT_EQ(ch.TrySend(3), Chan<int>::kFull);
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), Chan<int>::kClosed);
  EXPECT_TRUE(ch.Send(5).Is(ErrClosed()));
  // Buffered values survive the close; then receive reports closed.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, BlockingSendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_FALSE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_FALSE(ch.Send(2));
    sent = true;
  });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, ContextEndsBlockedSendAndRecv) {
  Chan<int> ch(1);
  ASSERT_FALSE(ch.Send(1));
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  std::thread t([&] { cancel(); });
  EXPECT_TRUE(ch.Send(ctx, 2).Is(contextx::Canceled()));
  t.join();
  EXPECT_EQ(ch.Len(), 1u);

  Chan<int> empty(1);
  errx::Error err;
  EXPECT_EQ(empty.Recv(ctx, &err), std::nullopt);
  EXPECT_TRUE(err.Is(contextx::Canceled()));
}

TEST(Select, EarlierCaseWinsTies) {
  Chan<int> a(1), b(1);
  a.TrySend(1);
  b.TrySend(2);
  std::optional<int> va, vb;
  EXPECT_EQ(Select(Recv(a, va), Recv(b, vb)), 0);
  EXPECT_EQ(va, 1);
  EXPECT_EQ(Select(Recv(a, va), Recv(b, vb)), 1);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(TrySelect(Recv(a, va), Recv(b, vb)), -1);
}

TEST(Select, SendCaseMovesOnlyWhenSent) {
  Chan<std::string> full(1);
  full.TrySend("x");
  Event ev;
  ev.Set();
  std::string v = "payload";
  EXPECT_EQ(Select(Send(full, v), OnEvent(ev)), 1);
  EXPECT_EQ(v, "payload");  // not consumed by the failed send
}

TEST(Select, WakesOnTimerWithFakeClock) {
  FakeClock clock;
  Chan<int> ch(1);
  std::atomic<int> which{-1};
  std::thread t([&] {
    Timer timer(clock, 5s);
    std::optional<int> v;
    which = Select(Recv(ch, v), OnEvent(timer.C()));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_EQ(which.load(), -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(which.load(), 1);
}

// Many producers and consumers through small channels: nothing lost, nothing twice.
TEST(Select, StressManyProducersConsumers) {
  constexpr int kProducers = 6, kConsumers = 6, kPer = 5000;
  Chan<int> ch(4);
  Event stop;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::multiset<int> got;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_FALSE(ch.Send(p * kPer + i));
    });
  }
  std::atomic<int> received{0};
  std::vector<std::thread> cs;
  for (int c = 0; c < kConsumers; ++c) {
    cs.emplace_back([&] {
      std::vector<int> mine;
      for (;;) {
        std::optional<int> v;
        if (Select(Recv(ch, v), OnEvent(stop)) == 1) break;
        mine.push_back(*v);
        if (++received == kProducers * kPer) stop.Set();
      }
      std::lock_guard<std::mutex> l(mu);
      got.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  for (auto& t : cs) t.join();
  ASSERT_EQ(got.size(), size_t(kProducers * kPer));
  int expect = 0;
  for (int v : got) ASSERT_EQ(v, expect++);
}

// A Select case for steering a waiter: on its second Try it sets `signal`
// (placed last, the Select is then on every list and has looked at every
// other case); from try `fireFrom` on it fires.
struct Steer {
  Event* signal;
  int fireFrom;
  int tries = 0;
  bool Try() {
    if (++tries == 2 && signal) signal->Set();
    return tries >= fireFrom;
  }
  void Register(Waiter*) {}
  void Unregister(Waiter*, bool) {}
};
constexpr int kNever = 1 << 30;

// A waiter woken for a value that then leaves through another case must hand
// the wake-up on, or the next waiter sleeps beside a full channel.
TEST(Select, WaiterLeavingWithoutTheValueHandsTheWakeUpOn) {
  Chan<int> ch(1);
  Event aIn, bIn, bDone;
  std::optional<int> va, vb;
  int aFired = -1;
  // A waits first, so the send wakes A; A's next look fires its first case.
  std::thread a([&] { aFired = Select(Steer{nullptr, 3}, Recv(ch, va), Steer{&aIn, kNever}); });
  aIn.Wait();
  std::thread b([&] {
    Select(Recv(ch, vb), Steer{&bIn, kNever});
    bDone.Set();
  });
  bIn.Wait();
  ASSERT_EQ(ch.TrySend(7), Chan<int>::kSent);
  a.join();
  EXPECT_EQ(aFired, 0);
  EXPECT_EQ(va, std::nullopt);
  Timer guard(RealClock(), 10s);  // a lost wake-up would leave b asleep for good
  const bool woken = Select(OnEvent(bDone), OnEvent(guard.C())) == 0;
  if (!woken) ch.Close();
  b.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(vb, 7);
}

// Exclusion, release from another thread, and waiters that give up: a
// waiter whose context ends leaves without the lock and without keeping the
// next waiter from getting it.
TEST(SlotLock, ExcludesAndLetsWaitersGiveUp) {
  syncx::SlotLock lock;
  int inside = 0, most = 0;
  long long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.Lock();
        most = std::max(most, ++inside);
        ++total;
        --inside;
        lock.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 16000);

  ASSERT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  auto [other, cancelOther] = contextx::WithCancel(contextx::Background());
  std::atomic<int> gaveUp{0}, got{0};
  std::thread first([&, c = ctx] {
    if (lock.Lock(c)) ++gaveUp;
  });
  std::thread second([&, c = other] {
    if (!lock.Lock(c)) {
      ++got;
      lock.Unlock();
    }
  });
  cancel();
  first.join();
  EXPECT_EQ(gaveUp.load(), 1);
  EXPECT_EQ(got.load(), 0);
  std::thread([&] { lock.Unlock(); }).join();  // released by another thread
  second.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(lock.Lock(ctx).Text(), ctx.Err().Text()) << "an ended context does not even try";
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  cancelOther();
}

TEST(FakeClock, RunsCallbacksInDueOrderAtTheirTime) {
  FakeClock clock;
  auto start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - start}); });
  clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - start}); });
  auto h = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now() - start}); });
  EXPECT_TRUE(h->Stop());
  EXPECT_FALSE(h->Stop());
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(10s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.Now() - start, Duration(10s));
}

TEST(RealClock, TimerFires) {
  Timer t(RealClock(), 1ms);
  t.C().Wait();
  EXPECT_TRUE(t.C().IsSet());
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 20; ++i) Go(wg, [&] { ++n; });
  wg.Wait();
  EXPECT_EQ(n.load(), 20);
  EXPECT_EQ(wg.Count(), 0);
}

// A task's captures may hold the last reference to a component: the count
// must not reach zero before it is torn down, or a program returning from
// main after Wait tears down the process under it.
TEST(WaitGroup, CountsTheReleaseOfWhatATaskCaptured) {
  struct Slow {
    std::atomic<bool>& gone;
    ~Slow() {
      std::this_thread::sleep_for(50ms);
      gone = true;
    }
  };
  for (int i = 0; i < 3; ++i) {
    std::atomic<bool> gone{false};
    WaitGroup wg;
    {
      std::shared_ptr<Slow> s(new Slow{gone});
      Go(wg, [s] {});
    }
    wg.Wait();
    EXPECT_TRUE(gone.load()) << "round " << i;
  }
}

// The common shape: a component counts its own tasks, and each task holds
// the component. The last task out tears the component (and its WaitGroup
// object) down, then counts itself out (AddressSanitizer sees a fault here).
TEST(WaitGroup, ATaskMayTearDownTheOwnerOfItsCount) {
  struct Owner {
    WaitGroup tasks;
  };
  std::weak_ptr<Owner> seen;
  {
    auto o = std::make_shared<Owner>();
    seen = o;
    for (int i = 0; i < 4; ++i) Go(o->tasks, [o] { std::this_thread::sleep_for(1ms); });
  }
  while (!seen.expired()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the last task counts out after the owner is gone
}

TEST(Map, LoadStoreDeleteRange) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  m.Store("a", 3);
  EXPECT_EQ(m.Load("a"), std::make_pair(3, true));
  EXPECT_EQ(m.Load("z"), std::make_pair(0, false));
  m.Delete("z");  // absent key: no error
  m.Delete("b");
  int visits = 0;
  m.Range([&](const std::string&, int) {
    ++visits;
    m.Store("c", 4);  // visitor may write back
    return true;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.LoadOrStore("c", 9), std::make_pair(4, true));
}

TEST(SafeVar, GetSetAcrossThreads) {
  SafeVar<uint64_t> v;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) v.Update([](uint64_t& x) { ++x; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Get(), 4000u);
  v.Set(7);
  EXPECT_EQ(v.Get(), 7u);
}

}  // namespace
}  // namespace syncx

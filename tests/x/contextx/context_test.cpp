#include "x/contextx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "x/syncx/select.h"

using namespace std::chrono_literals;

namespace contextx {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesWholeSubtreeOnly) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [a, cancelA] = WithCancel(root);
  auto [b, cancelB] = WithCancel(root);
  auto [a1, cancelA1] = WithCancel(a);
  cancelA();
  EXPECT_TRUE(a.Err().Is(Canceled()));
  EXPECT_TRUE(a1.Err().Is(Canceled()));
  EXPECT_TRUE(a1.Done().IsSet());
  EXPECT_FALSE(b.Err());
  EXPECT_FALSE(root.Err());
  cancelRoot();
  EXPECT_TRUE(b.IsDone());
  cancelRoot();  // twice is harmless
  EXPECT_EQ(b.Err().Text(), "context canceled");
}

// Cancel returning means the subtree is done, even when another task is
// cancelling the same context at that moment.
TEST(Context, ConcurrentCancelsBothSeeTheSubtreeDone) {
  for (int round = 0; round < 200; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<Context> leaves;
    for (int i = 0; i < 20; ++i) {
      auto [c, cc] = WithCancel(root);
      auto [g, gc] = WithCancel(c);
      leaves.push_back(g);
    }
    std::atomic<bool> ok{true};
    auto canceller = [&, cancel = cancel] {
      cancel();
      for (auto& l : leaves) ok = ok && l.IsDone();
    };
    std::thread a(canceller), b(canceller);
    a.join();
    b.join();
    ASSERT_TRUE(ok) << "round " << round;
  }
}

TEST(Context, ChildOfDoneParentStartsDone) {
  auto [p, cancel] = WithCancel(Background());
  cancel();
  auto [c, cc] = WithCancel(p);
  EXPECT_TRUE(c.Err().Is(Canceled()));
}

TEST(Context, DeadlineWithFakeClock) {
  syncx::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 10s, clock);
  auto [child, cc] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  clock.Advance(9s);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
  cancel();  // cancel after expiry keeps the first reason
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
}

TEST(Context, LaterDeadlineUnderEarlierParentKeepsParents) {
  syncx::FakeClock clock;
  auto [p, pc] = WithTimeout(Background(), 5s, clock);
  auto [c, cc] = WithTimeout(p, 50s, clock);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  clock.Advance(5s);
  EXPECT_TRUE(c.Err().Is(DeadlineExceeded()));
}

TEST(Context, CancelBeforeDeadlineStopsTimer) {
  syncx::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(ctx.Err().Is(Canceled()));
}

TEST(Context, DoneWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = ctx] { c.Done().Wait(); });
  cancel();
  t.join();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  syncx::FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  errx::Error got;
  std::thread t([&] { got = Sleep(ctx, 1h, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_TRUE(got.Is(Canceled()));
  EXPECT_FALSE(Sleep(Background(), 0s, clock));
}

TEST(Context, DroppedChildLeavesParentClean) {
  auto [p, pc] = WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = WithCancel(p);  // dropped without cancel
  }
  pc();  // must not touch freed children
  EXPECT_TRUE(p.IsDone());
}

TEST(ContextGroup, CancelsEverythingItMadeAndCanBeReused) {
  auto [parent, pc] = WithCancel(Background());
  auto g = NewContextGroup(parent);
  auto a = g->WithCancel();
  auto b = g->WithCancel();
  g->Cancel();
  EXPECT_TRUE(a.IsDone());
  EXPECT_TRUE(b.IsDone());
  EXPECT_FALSE(parent.IsDone());
  auto c = g->WithCancel();  // made after an earlier Cancel
  EXPECT_FALSE(c.IsDone());
  g->Cancel();
  g->Cancel();
  EXPECT_TRUE(c.IsDone());
}

TEST(ContextGroup, ParentCancelReachesMembers) {
  auto [parent, pc] = WithCancel(Background());
  auto g = NewContextGroup(parent);
  auto a = g->WithCancel();
  pc();
  EXPECT_TRUE(a.Err().Is(Canceled()));
}

}  // namespace
}  // namespace contextx

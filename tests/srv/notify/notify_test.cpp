#include "srv/notify/notify.h"

#include <gtest/gtest.h>

#include <thread>

namespace notify {
namespace {

Item Progress(SyncStatusFlag f, int64_t cur = 1) { return Item{"sub", SyncStatus{f, cur, 10}}; }

TEST(Notify, ProgressFlagsAreTheDroppableOnes) {
  struct Case {
    Item item;
    bool progress;
  } cases[] = {
      {Progress(SyncStatusBuildingCache), true},
      {Progress(SyncStatusCheckingChanges), true},
      {Progress(SyncStatusRemainingItems), true},
      {Progress(SyncStatusMigratingDB), false},
      {Progress(SyncStatusUnknown), false},
      {Item{"s", UserStatus{true, true, "e@x", "d", std::nullopt}}, false},
      {Item{"s", PleaseReAuthenticate{"d"}}, false},
      {Item{"s", UserReauthenticated{}}, false},
      {Item{"", NoUser{}}, false},
      {Item{"", ShowMainWindow{}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProgress(c.item), c.progress) << Describe(c.item);
}

TEST(Notify, DefaultCapacityIsAThousand) { EXPECT_EQ(Queue().Capacity(), 1000u); }

// A full queue drops progress at once but makes every other event wait for
// room, and keeps the order of what it accepted.
TEST(Notify, FullQueueDropsProgressAndBlocksTheRest) {
  Queue q(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(q.Send(Progress(SyncStatusBuildingCache, i)));
  EXPECT_FALSE(q.Send(Progress(SyncStatusCheckingChanges)));
  EXPECT_FALSE(q.Send(Progress(SyncStatusRemainingItems)));
  EXPECT_EQ(q.Len(), 3u);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(Item{"s", PleaseReAuthenticate{"dom"}}));
    sent = true;
  });
  // The sender cannot finish while the queue is full: it finishes only after
  // a receive, which the channel's wake-up drives (no sleeping here).
  EXPECT_FALSE(sent.load());
  auto first = q.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SyncStatus>(first->Payload).Current, 0);
  sender.join();
  EXPECT_TRUE(sent.load());
  for (int want : {1, 2}) EXPECT_EQ(std::get<SyncStatus>(q.Recv()->Payload).Current, want);
  EXPECT_EQ(std::get<PleaseReAuthenticate>(q.Recv()->Payload).Domain, "dom");
}

TEST(Notify, WaitingSendGivesUpWithItsContext) {
  Queue q(1);
  ASSERT_TRUE(q.Send(Item{"", NoUser{}}));
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  std::thread t([&, c = ctx] { EXPECT_FALSE(q.Send(c, Item{"", ShowMainWindow{}})); });
  cancel();
  t.join();
  EXPECT_EQ(q.Len(), 1u);
}

TEST(Notify, ClosedQueueRefusesAndDrains) {
  Queue q(2);
  ASSERT_TRUE(q.Send(Item{"", NoUser{}}));
  q.Close();
  EXPECT_FALSE(q.Send(Item{"", ShowMainWindow{}}));
  EXPECT_FALSE(q.Send(Progress(SyncStatusBuildingCache)));
  EXPECT_TRUE(q.Recv());
  EXPECT_FALSE(q.Recv());
}

}  // namespace
}  // namespace notify

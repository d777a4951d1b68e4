#include "user/guard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace user {
namespace {

namespace fsync = ::vantry::fsync;

TEST(DeletionGuard, Threshold) {
  const GuardLimits limits;  // 100 items and over 25 %, or over 1 000
  struct Case {
    int64_t items, synced;
    bool want;
  };
  const Case cases[] = {
      {99, 100, false},       {100, 400, false},  // a quarter exactly
      {100, 399, true},       {1000, 1000000, false}, {1001, 1000000, true}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TooManyDeletions(limits, c.items, c.synced), c.want) << c.items << " of " << c.synced;
  }
}

fsync::Decision Del(const std::string& rp, fsync::DecisionFlag f = fsync::DecisionDeleteRemote) {
  fsync::Decision d;
  d.RelativePath = rp;
  d.Flag = f;
  return d;
}

std::set<std::string> Paths(const std::vector<fsync::Decision>& ds) {
  std::set<std::string> out;
  for (const auto& d : ds) out.insert(d.RelativePath);
  return out;
}

// An account of 200 items: /home/big holds 150 of them, /home/small 5.
struct Fixture {
  std::map<std::string, int64_t> sizes{{"/home/big", 150}, {"/home/small", 5}, {"/home/big/sub", 20}};
  std::set<std::string> records{"/home/big", "/home/small", "/home/big/sub"};
  DeletionGuard guard{GuardLimits{}, DeletionGuard::Store{
                                         [this](const std::string& rp) {
                                           auto it = sizes.find(rp);
                                           return it == sizes.end() ? int64_t{1} : it->second;
                                         },
                                         [] { return int64_t{200}; },
                                         [this](const std::string& rp) { return records.count(rp) > 0; },
                                     }};
};

TEST(DeletionGuard, HoldsTooManyPerSideAndLetsTheRestGo) {
  Fixture f;
  auto out = f.guard.Check("/", {Del("/home/big"), Del("/home/small", fsync::DecisionDeleteLocal),
                                 Del("/home/big/sub/x")});
  EXPECT_EQ(Paths(out.carryOut), std::set<std::string>{"/home/small"}) << "the other side is not held";
  EXPECT_EQ(out.newlyHeldRemote, std::vector<std::string>{"/home/big"}) << "the folder covers what is below it";
  EXPECT_TRUE(out.changed);
  auto h = f.guard.Held();
  ASSERT_EQ(h.Remote.size(), 1u);
  EXPECT_EQ(h.RemoteItems, 150);
  EXPECT_EQ(h.LocalItems, 0);

  // Below the threshold nothing is held.
  Fixture g;
  out = g.guard.Check("/", {Del("/home/small"), Del("/home/a"), Del("/home/b")});
  EXPECT_EQ(out.carryOut.size(), 3u);
  EXPECT_FALSE(out.changed);
}

TEST(DeletionGuard, HeldUntilTheUserDecides) {
  Fixture f;
  f.guard.Check("/", {Del("/home/big")});

  // Decided again, and one more deletion below it: both wait.
  auto out = f.guard.Check("/", {Del("/home/big")});
  EXPECT_TRUE(out.carryOut.empty());
  out = f.guard.Check("/home/big/sub", {Del("/home/big/sub/y")});
  EXPECT_TRUE(out.carryOut.empty());
  EXPECT_EQ(f.guard.Held().RemoteItems, 150);

  // Another folder's check keeps it; a check of its parent that no longer
  // decides it drops it (the folder came back).
  out = f.guard.Check("/home/other", {Del("/home/other/z")});
  EXPECT_EQ(Paths(out.carryOut), std::set<std::string>{"/home/other/z"});
  EXPECT_EQ(f.guard.Held().RemoteItems, 150);
  out = f.guard.Check("/home", {Del("/home/small")});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(f.guard.Held().RemoteItems, 0);
}

TEST(DeletionGuard, AppliedDeletionsGoOnUntilDone) {
  Fixture f;
  f.guard.Check("/", {Del("/home/big"), Del("/home/big2", fsync::DecisionDeleteLocal)});
  f.sizes["/home/big2"] = 120;
  f.guard.Check("/", {Del("/home/big"), Del("/home/big2", fsync::DecisionDeleteLocal)});
  ASSERT_EQ(f.guard.Held().LocalItems, 120);

  auto taken = f.guard.Take(false, true, true);
  EXPECT_EQ(Paths(taken), std::set<std::string>{"/home/big"});
  EXPECT_EQ(f.guard.Held().RemoteItems, 0);
  EXPECT_EQ(f.guard.Held().LocalItems, 120) << "the other side still waits";

  // Decided again before the executor got to it: it goes on.
  auto out = f.guard.Check("/", {Del("/home/big"), Del("/home/big2", fsync::DecisionDeleteLocal)});
  EXPECT_EQ(Paths(out.carryOut), std::set<std::string>{"/home/big"});
  // Once done, the approval ends: the same mass deletion is held again.
  f.records.erase("/home/big");
  out = f.guard.Check("/", {Del("/home/big"), Del("/home/big2", fsync::DecisionDeleteLocal)});
  EXPECT_TRUE(out.carryOut.empty());
  EXPECT_EQ(f.guard.Held().RemoteItems, 150);

  // A restore takes without approving.
  EXPECT_EQ(f.guard.Take(true, true, false).size(), 2u);
  out = f.guard.Check("/", {Del("/home/big")});
  EXPECT_TRUE(out.carryOut.empty());
}

TEST(DeletionGuard, TheAnswerOfTheCompanion) {
  HeldDeletions h;
  h.Remote = {{"/home/big", 150}};
  h.RemoteItems = 150;
  for (int i = 0; i < 105; ++i) h.Local.push_back({"/home/f" + std::to_string(i), 1});
  h.LocalItems = 105;
  const std::string j = DeletionsJSON("sub", h, DeletionsChoice::Apply);
  EXPECT_NE(j.find(R"("remote":{"items":150,"paths":[{"items":150,"path":"/home/big"}]})"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("more_paths":5)"), std::string::npos) << "long lists are cut";
  EXPECT_NE(j.find(R"("done":"apply")"), std::string::npos);
}

}  // namespace
}  // namespace user

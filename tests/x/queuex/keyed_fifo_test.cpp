#include "x/queuex/keyed_fifo.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>

namespace {

// A key whose hash takes few values, so that probes run long, tags collide
// and only the key comparison tells entries apart.
struct Crowded {
  int id;
  bool operator==(const Crowded&) const = default;
};

}  // namespace

template <>
struct std::hash<Crowded> {
  size_t operator()(const Crowded& k) const { return static_cast<size_t>(k.id % 5); }
};

namespace queuex::detail {
namespace {

template <class K>
struct Item {
  K k;
  int v;
  const K& Key() const { return k; }
  int Value() const { return v; }
};

// Runs random operations against a plain list and compares after each one.
template <class K, class MakeKey>
void ModelCheck(uint32_t seed, int keys, MakeKey makeKey) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  KeyedFifo<Item<K>, K, int> f;
  struct Held {
    Item<K> item;
    int stamp;
  };
  std::list<Held> model;
  auto modelFind = [&](const K& k) {
    for (auto it = model.begin(); it != model.end(); ++it)
      if (it->item.k == k) return it;
    return model.end();
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const K k = makeKey(static_cast<int>(rng() % keys));
    const auto h = f.Hash(k);
    if (op < 5) {  // add: collapse to the back, or replace in place
      const bool keepPlace = rng() % 2;
      auto seq = f.Find(k, h);
      auto m = modelFind(k);
      ASSERT_EQ(seq == f.npos, m == model.end()) << "step " << step;
      if (seq != f.npos && keepPlace) {
        f.At(seq).item.emplace(Item<K>{k, step});  // keeps its place and stamp
        m->item.v = step;
      } else {
        if (seq != f.npos) {
          f.Erase(seq);
          model.erase(m);
        }
        f.PushBack(Item<K>{k, step}, step, h);
        model.push_back(Held{Item<K>{k, step}, step});
      }
    } else if (op < 8) {  // hand out the oldest
      if (model.empty()) {
        ASSERT_EQ(f.Front(), nullptr);
        continue;
      }
      ASSERT_NE(f.Front(), nullptr);
      ASSERT_EQ(f.Front()->item->v, model.front().item.v) << "step " << step;
      ASSERT_EQ(f.Front()->okAfter, model.front().stamp) << "step " << step;
      f.PopFront();
      model.pop_front();
    } else {  // look up without changing anything
      auto seq = f.Find(k, h);
      auto m = modelFind(k);
      ASSERT_EQ(seq == f.npos, m == model.end()) << "step " << step;
      if (m != model.end()) {
        ASSERT_EQ(f.At(seq).item->v, m->item.v);
        ASSERT_EQ(f.At(seq).okAfter, m->stamp);
      }
    }
    ASSERT_EQ(f.Size(), model.size());
  }
  // Drain: the same order to the end.
  while (!model.empty()) {
    ASSERT_EQ(f.Front()->item->v, model.front().item.v);
    f.PopFront();
    model.pop_front();
  }
  EXPECT_TRUE(f.Empty());
  EXPECT_EQ(f.Front(), nullptr);
}

TEST(KeyedFifo, MatchesAPlainListUnderRandomOperations) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    ModelCheck<std::string>(seed, 40, [](int i) { return "k" + std::to_string(i); });    // small, many collapses
    ModelCheck<std::string>(seed, 5000, [](int i) { return "k" + std::to_string(i); });  // grows, rehashes
    ModelCheck<Crowded>(seed, 300, [](int i) { return Crowded{i}; });                    // colliding hashes
    ModelCheck<int>(seed, 3000, [](int i) { return i; });                                // identity hash
  }
}

// A burst big enough that the table is given back once the queue drains;
// the next burst must find its keys again.
TEST(KeyedFifo, KeysAreFoundAgainAfterABurstDrains) {
  KeyedFifo<Item<int>, int, int> f;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kBurst = 70000;
    for (int i = 0; i < kBurst; ++i) f.PushBack({i, i}, i, f.Hash(i));
    for (int i = 0; i < kBurst; i += 7) ASSERT_NE(f.Find(i, f.Hash(i)), f.npos) << i;
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(f.Front()->item->v, i);
      f.PopFront();
    }
    EXPECT_EQ(f.Find(5, f.Hash(5)), f.npos);
    EXPECT_EQ(f.Front(), nullptr);
  }
}

// A waiting front entry with one key re-added behind it over and over: the
// holes it leaves must not pile up, and entries moved by the compaction
// keep their stamps.
TEST(KeyedFifo, HolesBehindTheFrontAreCompacted) {
  KeyedFifo<Item<std::string>, std::string, int> f;
  auto readd = [&](const std::string& k, int stamp) {
    const auto h = f.Hash(k);
    if (auto seq = f.Find(k, h); seq != f.npos) f.Erase(seq);
    f.PushBack({k, stamp}, stamp, h);
  };
  readd("front", 0);
  for (int i = 1; i <= 10; ++i) readd("hot", i);
  readd("middle", 11);
  for (int i = 12; i <= 100000; ++i) readd("hot", i);
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_LE(f.Footprint(), 200u);
  const char* order[] = {"front", "middle", "hot"};
  const int stamps[] = {0, 11, 100000};
  for (int n = 0; n < 3; ++n) {
    ASSERT_NE(f.Front(), nullptr);
    EXPECT_EQ(f.Front()->item->k, order[n]);
    EXPECT_EQ(f.Front()->okAfter, stamps[n]) << order[n];
    f.PopFront();
  }
  EXPECT_TRUE(f.Empty());
}

}  // namespace
}  // namespace queuex::detail

// The delayed, key-de-duplicating work queue. A producer adds an item under
// its key; the item waits at least Delay after its (last) addition, repeated
// additions of a waiting key collapse, and items are handed out oldest first
// to whichever consumer waits on Queue().
//
// It is a monitor rather than a task shuttling four one-place slots: the
// order, collapse and supersession rules are the same, Add returns once the
// queue holds the item, and every item reaches exactly one consumer. The one
// item "in the hand-out slot" is the oldest due item not yet received.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/randx/randx.h"
#include "x/syncx/clock.h"
#include "x/syncx/select.h"
#include "x/syncx/waiter.h"

namespace queuex {

// What a queue item offers: Key() for de-duplication, Value() for the consumer.
template <class I>
concept QueueItem = requires(const I& i) {
  i.Key();
  i.Value();
};

struct Options {
  syncx::Duration Delay{0};
  bool KeepPreviousDelay = false;
};

// An item whose key is a fresh random UUID, so that it never collapses.
template <class V>
class uniqueQueueItem {
 public:
  const std::string& Key() const { return uuid; }
  const V& Value() const { return v; }
  std::string uuid;
  V v;
};

template <class V>
errx::Result<uniqueQueueItem<V>> NewUniqueQueueItem(V v) {
  auto id = randx::NewUUID();
  if (!id) return id.error();
  return uniqueQueueItem<V>{std::move(*id), std::move(v)};
}

template <QueueItem Item>
class queue {
  using Key = std::decay_t<decltype(std::declval<const Item&>().Key())>;

  struct Entry {
    Item item;
    syncx::TimePoint okAfter;
  };
  struct State {
    State(contextx::Context c, syncx::Clock& k, Options o)
        : ctx(std::move(c)), clock(k), delay(o.Delay), keepPreviousDelay(o.KeepPreviousDelay) {}
    const contextx::Context ctx;
    syncx::Clock& clock;
    const syncx::Duration delay;
    const bool keepPreviousDelay;
    std::mutex mu;
    std::list<Entry> c;
    std::unordered_map<Key, typename std::list<Entry>::iterator> index;
    std::optional<Item> out;
    std::shared_ptr<syncx::TimerHandle> timer;
    syncx::TimePoint timerDue{};
    syncx::WaiterList recvw;
  };

 public:
  // The queue lives until ctx is cancelled.
  explicit queue(contextx::Context ctx, Options opt = {},
                 syncx::Clock& clock = syncx::RealClock())
      : s_(std::make_shared<State>(std::move(ctx), clock, opt)) {}
  ~queue() {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->timer) s_->timer->Stop();
  }
  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  // Returns once the queue holds the item, or the error of whichever context
  // (the caller's or the queue's) is done.
  errx::Error Add(const contextx::Context& ctx, Item item) {
    if (ctx.IsDone()) return ctx.Err();
    if (s_->ctx.IsDone()) return s_->ctx.Err();
    std::lock_guard<std::mutex> l(s_->mu);
    const auto now = Now(*s_);
    Promote(*s_, now);
    const Key& key = item.Key();
    if (s_->out && s_->out->Key() == key) s_->out.reset();  // superseded
    auto it = s_->index.find(key);
    if (it != s_->index.end()) {
      if (s_->keepPreviousDelay) {
        it->second->item = std::move(item);
        Settle(s_, now);
        return {};
      }
      s_->c.erase(it->second);
      s_->index.erase(it);
    }
    s_->c.push_back(Entry{std::move(item), now + s_->delay});
    s_->index.emplace(s_->c.back().item.Key(), std::prev(s_->c.end()));
    Settle(s_, now);
    return {};
  }

  // Items held: waiting ones plus the one due for hand-out.
  size_t Len() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->c.size() + (s_->out ? 1 : 0);
  }

  // The hand-out end: use with syncx::Recv(q.Queue(), item) in a Select, or
  // q.Queue().Recv(ctx).
  queue& Queue() { return *this; }

  // Blocks for the next item; empty when ctx is done first.
  std::optional<Item> Recv(const contextx::Context& ctx) {
    std::optional<Item> out;
    if (syncx::Select(syncx::Recv(*this, out), syncx::OnEvent(ctx.Done())) == 1) return std::nullopt;
    return out;
  }

  // Select plumbing.
  bool TryRecv(std::optional<Item>& out) {
    if (s_->ctx.IsDone()) return false;
    std::lock_guard<std::mutex> l(s_->mu);
    const auto now = Now(*s_);
    Promote(*s_, now);
    if (!s_->out) return false;
    out.emplace(std::move(*s_->out));
    s_->out.reset();
    Settle(s_, now);
    return true;
  }
  void AddRecvWaiter(syncx::Waiter* w) {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->recvw.Add(w);
  }
  void RemoveRecvWaiter(syncx::Waiter* w, bool) {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->recvw.Remove(w);
    if (s_->out) s_->recvw.WakeOne();  // hand on a wake-up this waiter did not use
  }

 private:
  // Without a delay every entry is due at once: skip reading the clock.
  static syncx::TimePoint Now(const State& s) {
    return s.delay == syncx::Duration::zero() ? syncx::TimePoint{} : s.clock.Now();
  }

  // Moves the oldest entry to the hand-out slot once it is due and the slot
  // is free.
  static void Promote(State& s, syncx::TimePoint now) {
    if (s.out || s.c.empty() || s.c.front().okAfter > now) return;
    auto& front = s.c.front();
    s.index.erase(front.item.Key());
    s.out.emplace(std::move(front.item));
    s.c.pop_front();
  }

  // After any change, under the lock: fill the slot, wake a consumer, and
  // keep one timer for the front entry while the slot is empty.
  static void Settle(const std::shared_ptr<State>& sp, syncx::TimePoint now) {
    State& s = *sp;
    Promote(s, now);
    if (s.out) {
      s.recvw.WakeOne();
      return;
    }
    if (s.c.empty()) {
      if (s.timer) s.timer->Stop();
      s.timer.reset();
      return;
    }
    const auto due = s.c.front().okAfter;
    if (s.timer && !s.timer->Stopped() && s.timerDue == due) return;
    if (s.timer) s.timer->Stop();
    s.timerDue = due;
    std::weak_ptr<State> ws = sp;
    s.timer = s.clock.AfterFunc(due - now, [ws] {
      auto st = ws.lock();
      if (!st || st->ctx.IsDone()) return;
      std::lock_guard<std::mutex> l(st->mu);
      st->timer.reset();
      Settle(st, Now(*st));
    });
  }

  std::shared_ptr<State> s_;
};

template <QueueItem Item>
using Queue = queue<Item>;

template <QueueItem Item>
std::unique_ptr<Queue<Item>> NewQueue(contextx::Context ctx, Options opt = {},
                                      syncx::Clock& clock = syncx::RealClock()) {
  return std::make_unique<Queue<Item>>(std::move(ctx), opt, clock);
}

}  // namespace queuex

// The delayed, key-de-duplicating work queue. A producer adds an item under
// its key; the item waits at least Delay after its (last) addition, repeated
// additions of a waiting key collapse, and items are handed out oldest first
// to whichever consumer waits on Queue().
//
// It is a monitor rather than a task shuttling four one-place slots: the
// order, collapse and supersession rules are the same, Add returns once the
// queue holds the item, and every item reaches exactly one consumer. The one
// item "in the hand-out slot" is the oldest entry once it is due: it stays
// where it is, flagged, so that receiving it moves it only once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/queuex/keyed_fifo.h"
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

  using Fifo = detail::KeyedFifo<Item, Key, syncx::TimePoint>;
  struct State {
    State(contextx::Context c, syncx::Clock& k, Options o)
        : ctx(std::move(c)), clock(k), delay(o.Delay), keepPreviousDelay(o.KeepPreviousDelay) {}
    const contextx::Context ctx;
    syncx::Clock& clock;
    const syncx::Duration delay;
    const bool keepPreviousDelay;
    // What every call touches under the lock sits in two cache lines: the
    // lock, the slot flag and the waiters' count, then the entries' own
    // line. Producers and consumers on different cores pass them back and
    // forth with the lock, so each further line would cost a transfer.
    alignas(64) std::mutex mu;
    bool frontOut = false;  // the front entry is in the hand-out slot
    syncx::WakeOnceList recvw;
    Fifo c;
    // !c.Empty() as of the last change: lets a consumer pass an empty queue
    // without taking the lock that producers need. Its own cache line.
    alignas(64) std::atomic<bool> held{false};
    std::shared_ptr<syncx::TimerHandle> timer;
    syncx::TimePoint timerDue{};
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
    const Key& key = item.Key();
    const uint64_t h = Fifo::Hash(key);  // outside the lock
    s_->c.Prefetch(h);
    syncx::DeferredWake wake;            // delivered after the lock is released
    std::lock_guard<std::mutex> l(s_->mu);
    const auto now = Now(*s_);
    Promote(*s_, now);
    if (const auto seq = s_->c.Find(key, h); seq != Fifo::npos) {
      const bool out = s_->frontOut && seq == s_->c.FrontSeq();
      if (s_->keepPreviousDelay && !out) {
        s_->c.At(seq).item.emplace(std::move(item));
        Settle(s_, now, wake);
        return {};
      }
      // Superseded; a handed-out item's key waits a full delay again.
      if (out) s_->frontOut = false;
      s_->c.Erase(seq);
    }
    s_->c.PushBack(std::move(item), now + s_->delay, h);
    Settle(s_, now, wake);
    return {};
  }

  // Items held: waiting ones plus the one due for hand-out.
  size_t Len() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->c.Size();
  }

  // The hand-out end: use with syncx::Recv(q.Queue(), item) in a Select, or
  // q.Queue().Recv(ctx).
  queue& Queue() { return *this; }

  // Blocks for the next item; empty when ctx is done first. Behaves as a
  // Select over Queue() and ctx.Done() (the item wins a tie) with fewer trips
  // through the lock: registering and a woken consumer's taking-and-leaving
  // each happen in one.
  std::optional<Item> Recv(const contextx::Context& ctx) {
    std::optional<Item> out;
    if (TryRecv(out)) return out;
    const syncx::Event& done = ctx.Done();
    syncx::Waiter w;
    done.AddWaiter(&w);
    for (bool registered = false;;) {
      {
        syncx::DeferredWake wake;
        std::lock_guard<std::mutex> l(s_->mu);
        if ((!s_->ctx.IsDone() && Take(out, wake)) || done.IsSet()) {
          if (registered) Leave(&w, wake);
          break;
        }
        if (registered)
          s_->recvw.Rearm(&w);
        else
          s_->recvw.Add(&w);
        registered = true;
      }
      w.Wait();
    }
    done.RemoveWaiter(&w);
    return out;
  }

  // Select plumbing.
  bool TryRecv(std::optional<Item>& out) {
    if (!s_->held.load(std::memory_order_acquire) || s_->ctx.IsDone()) return false;
    syncx::DeferredWake wake;
    std::lock_guard<std::mutex> l(s_->mu);
    return Take(out, wake);
  }
  void AddRecvWaiter(syncx::Waiter* w) {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->recvw.Add(w);
  }
  void RemoveRecvWaiter(syncx::Waiter* w, bool) {
    syncx::DeferredWake wake;
    std::lock_guard<std::mutex> l(s_->mu);
    Leave(w, wake);
  }

 private:
  // Under the lock.
  bool Take(std::optional<Item>& out, syncx::DeferredWake& wake) {
    const auto now = Now(*s_);
    Promote(*s_, now);
    if (!s_->frontOut) return false;
    out.emplace(std::move(*s_->c.Front()->item));
    s_->c.PopFront();
    s_->frontOut = false;
    // Without a delay every addition already woke a consumer for its item;
    // with one, the next entry may have come due unannounced.
    Settle(s_, now, wake, s_->delay != syncx::Duration::zero());
    return true;
  }

  // Under the lock: a waiter leaves and hands on a wake-up it may not have
  // used.
  void Leave(syncx::Waiter* w, syncx::DeferredWake& wake) {
    s_->recvw.Remove(w);
    if (s_->frontOut) s_->recvw.WakeOneLater(wake);
  }

  // Without a delay every entry is due at once: skip reading the clock.
  static syncx::TimePoint Now(const State& s) {
    return s.delay == syncx::Duration::zero() ? syncx::TimePoint{} : s.clock.Now();
  }

  // Puts the oldest entry in the hand-out slot once it is due.
  static void Promote(State& s, syncx::TimePoint now) {
    if (!s.frontOut && !s.c.Empty() && s.c.Front()->okAfter <= now) s.frontOut = true;
  }

  // After any change, under the lock: fill the slot, pick a consumer to wake
  // once the lock is released, and keep one timer for the front entry while
  // the slot is empty.
  static void Settle(const std::shared_ptr<State>& sp, syncx::TimePoint now, syncx::DeferredWake& wake,
                     bool announce = true) {
    State& s = *sp;
    Promote(s, now);
    if (s.held.load(std::memory_order_relaxed) == s.c.Empty()) s.held.store(!s.c.Empty(), std::memory_order_release);
    if (s.frontOut) {
      if (announce) s.recvw.WakeOneLater(wake);
      return;
    }
    if (s.c.Empty()) {
      if (s.timer) s.timer->Stop();
      s.timer.reset();
      return;
    }
    const auto due = s.c.Front()->okAfter;
    if (s.timer && !s.timer->Stopped() && s.timerDue == due) return;
    if (s.timer) s.timer->Stop();
    s.timerDue = due;
    std::weak_ptr<State> ws = sp;
    s.timer = s.clock.AfterFunc(due - now, [ws] {
      auto st = ws.lock();
      if (!st || st->ctx.IsDone()) return;
      syncx::DeferredWake wake;
      std::lock_guard<std::mutex> l(st->mu);
      st->timer.reset();
      Settle(st, Now(*st), wake);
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

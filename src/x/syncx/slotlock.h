// A lock that any thread may release and whose waiters can give up when an
// event is set (a context's end).
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/event.h"
#include "x/syncx/waiter.h"

namespace syncx {

// Releasing it wakes one waiter, the longest waiting, not all of them: under
// contention the others sleep on instead of waking only to queue again. A
// running thread may take the lock before the woken one gets to run (no
// hand-off, no convoy); the woken one then keeps its place.
class SlotLock {
 public:
  SlotLock() = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // Waits as long as needed.
  void Lock() { (void)Acquire(nullptr); }
  // Waits until the lock is taken (true) or `cancel` is set (false, without
  // the lock).
  bool Lock(const Event& cancel) { return Acquire(&cancel); }
  // A context (anything with Done(), IsDone() and Err()): its error, without
  // the lock, when it ends first.
  template <class Ctx>
  errx::Error Lock(const Ctx& ctx) {
    if (ctx.IsDone()) return ctx.Err();
    if (Acquire(&ctx.Done())) return {};
    return ctx.Err();
  }
  bool TryLock() {
    std::lock_guard<std::mutex> l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Only a holder calls it.
  void Unlock() {
    DeferredWake wake;
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    WakeFirstLocked(wake);
  }

 private:
  // mu_ held: the longest waiter not already woken, to be woken once mu_ is
  // released.
  void WakeFirstLocked(DeferredWake& wake) {
    for (Waiter* w : waiting_) {
      if (w->Notified()) return;  // woken already and about to look
      w->Claim();
      wake.Set(w);
      return;
    }
  }

  bool Acquire(const Event* cancel) {
    Waiter w;
    bool queued = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        const bool taken = !held_;
        if (taken || (cancel && cancel->IsSet())) {
          held_ = true;  // taken, or held by another already
          if (queued) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &w));
          if (queued && cancel) cancel->RemoveWaiter(&w);
          // Giving up while the lock is held: its holder wakes the next one.
          return taken;
        }
        if (!queued) {
          waiting_.push_back(&w);
          queued = true;
          // Under mu_: the event's lock is only ever taken inside it here.
          if (cancel) cancel->AddWaiter(&w);
          continue;  // the event may have been set before it knew of w
        }
      }
      w.Wait();
    }
  }

  std::mutex mu_;
  bool held_ = false;
  std::vector<Waiter*> waiting_;  // oldest first
};

}  // namespace syncx

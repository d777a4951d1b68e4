// A one-shot latch: once set it stays set. Context cancellation and timers
// are events, so Select can wait for them beside channels.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "x/syncx/waiter.h"

namespace syncx {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true if this call set it.
  bool Set() {
    std::lock_guard<std::mutex> l(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    waiters_.WakeAll();
    return true;
  }
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  // Blocks until set.
  void Wait() const;

  // Select plumbing.
  void AddWaiter(Waiter* w) const {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) const {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
  }

 private:
  mutable std::mutex mu_;
  mutable WaiterList waiters_;
  std::atomic<bool> set_{false};
};

}  // namespace syncx

// The sleeping side of Select: one Waiter per blocked Select, registered on
// every object the Select watches. Objects wake it after changing state.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace syncx {

class Waiter {
 public:
  void Wake() {
    notified_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> l(mu_);
      fired_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return fired_; });
    fired_ = false;
    notified_.store(false, std::memory_order_relaxed);
  }
  // A hint only: a woken waiter that has not run yet needs no second wake-up.
  bool Notified() const { return notified_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::atomic<bool> notified_{false};
};

// A list of waiters kept by an object under its own lock.
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) list_.erase(it);
  }
  // Wakes the longest-waiting waiter; it stays registered until its Select
  // unregisters, so the Select can hand the wake-up on if it does not use it.
  void WakeOne() {
    for (Waiter* w : list_) {
      if (!w->Notified()) {
        w->Wake();
        return;
      }
    }
  }
  void WakeAll() {
    for (Waiter* w : list_) w->Wake();
  }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace syncx

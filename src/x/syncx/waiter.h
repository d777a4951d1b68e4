// The sleeping side of Select: one Waiter per blocked Select, registered on
// every object the Select watches. Objects wake it after changing state.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace syncx {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A wake-up claimed under an object's lock may still be on its way.
  ~Waiter() {
    while (inflight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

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

  // Claim marks the waiter woken and keeps it alive until Deliver, so an
  // object can pick a waiter under its lock and make the wake-up system
  // call after releasing it.
  void Claim() {
    inflight_.fetch_add(1, std::memory_order_relaxed);
    notified_.store(true, std::memory_order_relaxed);
  }
  void Deliver() {
    Wake();
    inflight_.fetch_sub(1, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::atomic<bool> notified_{false};
  std::atomic<int> inflight_{0};
};

// A wake-up claimed under a lock and delivered when this goes out of scope:
// declare it before the lock guard so that the guard is released first.
class DeferredWake {
 public:
  DeferredWake() = default;
  DeferredWake(const DeferredWake&) = delete;
  DeferredWake& operator=(const DeferredWake&) = delete;
  ~DeferredWake() {
    if (w_) w_->Deliver();
  }
  void Set(Waiter* w) {
    if (w_) w_->Deliver();  // not expected: one wake-up per locked section
    w_ = w;
  }

 private:
  Waiter* w_ = nullptr;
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
  // Like WakeOne, but the wake-up is delivered by `wake` after the caller
  // releases its lock.
  void WakeOneLater(DeferredWake& wake) {
    for (Waiter* w : list_) {
      if (!w->Notified()) {
        w->Claim();
        wake.Set(w);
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

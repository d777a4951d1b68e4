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

  // Claim keeps the waiter alive until Deliver, so an object can pick a
  // waiter under its lock and make the wake-up system call after releasing
  // it.
  void Claim() { inflight_.fetch_add(1, std::memory_order_relaxed); }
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
    if (w_) w_->Deliver();  // a second pick in one locked section: the first goes now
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
  void WakeAll() {
    for (Waiter* w : list_) w->Wake();
  }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Waiter*> list_;
};

// Waiters of one object, each woken at most once per registration (or per
// Rearm), with the wake-up delivered after the object's lock is released.
// The claimed marks live here rather than in the waiters, so that picking a
// waiter reads no other thread's memory while the object's lock is held.
class WakeOnceList {
 public:
  void Add(Waiter* w) {
    list_.push_back(Slot{w, false});
    ++unclaimed_;
  }
  void Remove(Waiter* w) {
    auto it = Find(w);
    if (it == list_.end()) return;
    if (!it->claimed) --unclaimed_;
    list_.erase(it);
  }
  // A registered waiter that woke and found nothing waits again.
  void Rearm(Waiter* w) {
    auto it = Find(w);
    if (it == list_.end() || !it->claimed) return;
    it->claimed = false;
    ++unclaimed_;
  }
  // Picks the longest-waiting unclaimed waiter; `wake` wakes it later.
  void WakeOneLater(DeferredWake& wake) {
    if (unclaimed_ == 0) return;
    for (Slot& s : list_) {
      if (!s.claimed) {
        s.claimed = true;
        --unclaimed_;
        s.w->Claim();
        wake.Set(s.w);
        return;
      }
    }
  }

 private:
  struct Slot {
    Waiter* w;
    bool claimed;
  };
  std::vector<Slot>::iterator Find(Waiter* w) {
    return std::find_if(list_.begin(), list_.end(), [w](const Slot& s) { return s.w == w; });
  }
  size_t unclaimed_ = 0;  // first: checked on every hand-out
  std::vector<Slot> list_;
};

}  // namespace syncx

// Time source for every delay, TTL and deadline, so that tests can drive time
// with FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "x/syncx/event.h"

namespace syncx {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A scheduled callback; Stop prevents it from running if it has not started.
class TimerHandle {
 public:
  // True if this call prevented the callback.
  bool Stop() { return !stopped_.exchange(true); }
  bool Stopped() const { return stopped_.load(); }

 private:
  friend class TimerQueue;
  std::atomic<bool> stopped_{false};
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Runs fn once d has passed, on a clock thread (or inside FakeClock::Advance).
  // fn must be short and must not block.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process-wide real clock.
Clock& RealClock();

// A timer as an event: C() becomes set once the duration has passed.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  const Event& C() const { return *ev_; }
  bool Stop() { return h_->Stop(); }

 private:
  std::shared_ptr<Event> ev_;
  std::shared_ptr<TimerHandle> h_;
};

// Ordered pending callbacks, shared by both clocks.
class TimerQueue {
 public:
  struct Entry {
    TimePoint due;
    uint64_t seq;
    std::function<void()> fn;
    std::shared_ptr<TimerHandle> h;
  };
  std::shared_ptr<TimerHandle> Push(TimePoint due, std::function<void()> fn);
  // Pops the earliest entry due at or before `now` that was not stopped.
  bool PopDue(TimePoint now, Entry& out);
  // Earliest due time of a live entry, if any.
  bool NextDue(TimePoint& out);
  size_t Live();

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  void DropStopped();
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  uint64_t seq_ = 0;
};

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, running every callback that falls due, in due
  // order, with Now() equal to its due time while it runs.
  void Advance(Duration d);
  // Moves time to the earliest pending callback's due time, running what
  // falls due then; returns how far it moved (zero with nothing pending).
  Duration AdvanceToNext();
  // Number of pending (not stopped) callbacks.
  size_t PendingTimers();
  // Blocks until at least n callbacks are pending (for tests where another
  // task arms a timer). Returns false if real time `timeout` passes first.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  WallTime wall_base_;
  TimePoint base_;
  TimerQueue q_;
};

}  // namespace syncx

#include "x/syncx/clock.h"

#include <thread>

namespace syncx {

std::shared_ptr<TimerHandle> TimerQueue::Push(TimePoint due, std::function<void()> fn) {
  auto h = std::make_shared<TimerHandle>();
  heap_.push(Entry{due, seq_++, std::move(fn), h});
  return h;
}

void TimerQueue::DropStopped() {
  while (!heap_.empty() && heap_.top().h->Stopped()) heap_.pop();
}

bool TimerQueue::PopDue(TimePoint now, Entry& out) {
  DropStopped();
  if (heap_.empty() || heap_.top().due > now) return false;
  out = heap_.top();
  heap_.pop();
  return true;
}

bool TimerQueue::NextDue(TimePoint& out) {
  DropStopped();
  if (heap_.empty()) return false;
  out = heap_.top().due;
  return true;
}

size_t TimerQueue::Live() {
  // Stopped entries deep in the heap are counted out by a copy; only tests ask.
  auto copy = heap_;
  size_t n = 0;
  while (!copy.empty()) {
    if (!copy.top().h->Stopped()) ++n;
    copy.pop();
  }
  return n;
}

namespace {

// One thread runs every real timer callback.
class RealClockImpl : public Clock {
 public:
  RealClockImpl() {
    std::thread([this] { Run(); }).detach();
  }
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    auto h = q_.Push(Now() + d, std::move(fn));
    cv_.notify_one();
    return h;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      TimerQueue::Entry e;
      if (q_.PopDue(Now(), e)) {
        l.unlock();
        if (e.h->Stop()) e.fn();
        e = {};
        l.lock();
        continue;
      }
      TimePoint next;
      if (q_.NextDue(next)) {
        cv_.wait_until(l, next);
      } else {
        cv_.wait(l);
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue q_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: its thread may still run at exit.
  static RealClockImpl* c = new RealClockImpl();
  return *c;
}

Timer::Timer(Clock& clock, Duration d) : ev_(std::make_shared<Event>()) {
  std::weak_ptr<Event> w = ev_;
  h_ = clock.AfterFunc(d, [w] {
    if (auto e = w.lock()) e->Set();
  });
}

FakeClock::FakeClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1000)),
      wall_base_(std::chrono::system_clock::now()),
      base_(now_) {}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - base_);
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<TimerHandle> h;
  {
    std::lock_guard<std::mutex> l(mu_);
    h = q_.Push(now_ + std::max(d, Duration::zero()), std::move(fn));
  }
  cv_.notify_all();
  return h;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    TimerQueue::Entry e;
    if (!q_.PopDue(target, e)) break;
    if (e.due > now_) now_ = e.due;
    l.unlock();
    if (e.h->Stop()) e.fn();
    l.lock();
  }
  now_ = target;
}

Duration FakeClock::AdvanceToNext() {
  Duration d = Duration::zero();
  {
    std::lock_guard<std::mutex> l(mu_);
    TimePoint due;
    if (!q_.NextDue(due)) return d;
    d = std::max(due - now_, Duration::zero());
  }
  Advance(d);
  return d;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> l(mu_);
  return q_.Live();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (q_.Live() < n) {
    if (cv_.wait_until(l, until) == std::cv_status::timeout && q_.Live() < n) return false;
  }
  return true;
}

}  // namespace syncx

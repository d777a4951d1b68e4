// Small shared-state helpers: WaitGroup (a parent's count of running tasks),
// Go (start a counted task), Map (typed concurrent map), SafeVar (guarded value).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace syncx {

// The count lives apart from the WaitGroup object: a task started by Go keeps
// it, so the task's captures may hold (and tear down) whatever owns the
// WaitGroup before the task counts itself out.
class WaitGroup {
 public:
  WaitGroup() : s_(std::make_shared<State>()) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1) { s_->Add(n); }
  void Done() { s_->Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->cv.wait(l, [&] { return s_->n <= 0; });
  }
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock<std::mutex> l(s_->mu);
    return s_->cv.wait_for(l, d, [&] { return s_->n <= 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->n;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void Add(int d) {
      std::lock_guard<std::mutex> l(mu);
      n += d;
      if (n == 0) cv.notify_all();
    }
  };
  std::shared_ptr<State> s_;

  template <class F>
  friend void Go(WaitGroup& wg, F&& fn);
};

// Starts fn on its own thread, counted in wg for its whole life, which ends
// only once what fn captured has been released: a capture may hold the last
// reference to a component, and whoever waits on wg (a program about to
// return from main) must not go on while that component is torn down.
template <class F>
void Go(WaitGroup& wg, F&& fn) {
  auto state = wg.s_;
  state->Add(1);
  try {
    std::thread([state, fn = std::forward<F>(fn)]() mutable {
      struct Done {
        WaitGroup::State& s;
        ~Done() { s.Add(-1); }
      } done{*state};
      auto run = std::move(fn);  // released before done counts out
      run();
    }).detach();
  } catch (...) {
    state->Add(-1);  // no task started: the count must not wait for it
    throw;
  }
}

template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  std::pair<V, bool> Load(const K& k) const {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }
  void Store(const K& k, V v) {
    std::unique_lock<std::shared_mutex> l(mu_);
    m_.insert_or_assign(k, std::move(v));
  }
  // Stores v unless the key is present; returns the value now stored and
  // whether it was already there.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto [it, inserted] = m_.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }
  std::optional<V> LoadAndDelete(const K& k) {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    m_.erase(it);
    return v;
  }
  void Delete(const K& k) { LoadAndDelete(k); }
  // Deletes the entry only if pred(value) holds, in one step; returns
  // whether it did.
  template <class F>
  bool DeleteIf(const K& k, F&& pred) {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !pred(std::as_const(it->second))) return false;
    m_.erase(it);
    return true;
  }
  // Visits a snapshot, so the visitor may call back into the map.
  template <class F>
  void Range(F&& visit) const {
    std::vector<std::pair<K, V>> snap;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      snap.assign(m_.begin(), m_.end());
    }
    for (auto& [k, v] : snap) {
      if (!visit(k, v)) break;
    }
  }
  size_t Size() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

template <class T>
class SafeVar {
 public:
  SafeVar() = default;
  explicit SafeVar(T v) : v_(std::move(v)) {}
  T Get() const {
    std::lock_guard<std::mutex> l(lck_);
    return v_;
  }
  void Set(T v) {
    std::lock_guard<std::mutex> l(lck_);
    v_ = std::move(v);
  }
  // Read-modify-write under the lock.
  template <class F>
  auto Update(F&& f) {
    std::lock_guard<std::mutex> l(lck_);
    return f(v_);
  }

 private:
  T v_{};
  mutable std::mutex lck_;
};

}  // namespace syncx

// Small shared-state helpers: WaitGroup (a parent's count of running tasks),
// Go (start a counted task), Map (typed concurrent map), SafeVar (guarded value).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace syncx {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    n_ += n;
    if (n_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ <= 0; });
  }
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return n_ <= 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Starts fn on its own thread, counted in wg for its whole life.
template <class F>
void Go(WaitGroup& wg, F&& fn) {
  wg.Add(1);
  try {
    std::thread([&wg, fn = std::forward<F>(fn)]() mutable {
      struct Done {
        WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{wg};
      fn();
    }).detach();
  } catch (...) {
    wg.Done();  // no task started: the count must not wait for it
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

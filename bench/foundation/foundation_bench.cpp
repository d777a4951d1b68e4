// Work-queue throughput against a plain mutex + deque + condition variable
// queue, and the cost of a disabled Debug log line, measured in one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "x/logx/logx.h"
#include "x/queuex/queue.h"

namespace {

// Both queue runs use the same thread counts.
constexpr int kProducers = 8, kConsumers = 8;

// Keys from Keys() are "producer:index", so no two items in a run share a key.
struct Item {
  std::string k;
  int v;
  const std::string& Key() const { return k; }
  int Value() const { return v; }
};

class PlainQueue {
 public:
  void Push(Item it) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(it));
    }
    cv_.notify_one();
  }
  // Returns false only when stop is set and the queue is empty, so every item pushed before stop
  // is still drained.
  bool Pop(Item& out, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || stop.load(); });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  // Taking the lock before notifying means a consumer that has checked stop but not yet started
  // waiting cannot miss this wake-up, since stop is set outside the mutex.
  void WakeAll() {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
};

// Keys are made before the clock starts so both queues pay the same.
std::vector<std::vector<std::string>> Keys(int per) {
  // For example, per = 2 gives keys[0] = {"0:0","0:1"} and keys[1] = {"1:0","1:1"}.
  std::vector<std::vector<std::string>> keys(kProducers);
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < per; ++i) keys[p].push_back(std::to_string(p) + ":" + std::to_string(i));
  return keys;
}

// Returns items per second, from just before the threads start until all have joined, so thread
// start-up is included.
double RunPlain(int per) {
  auto keys = Keys(per);
  PlainQueue q;
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  const int total = kProducers * per;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < kConsumers; ++c)
    ts.emplace_back([&] {
      Item it;
      while (q.Pop(it, stop)) {
        // The consumer that takes the total-th item sets stop and wakes the rest. They then find
        // the queue empty and return false.
        if (++got == total) {
          stop = true;
          q.WakeAll();
        }
      }
    });
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([&, p] {
      // Keys are moved out, so each run builds its own set with Keys().
      for (int i = 0; i < per; ++i) q.Push(Item{std::move(keys[p][i]), i});
    });
  for (auto& t : ts) t.join();
  return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double RunQueue(int per) {
  auto keys = Keys(per);
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  auto q = queuex::NewQueue<Item>(ctx);
  std::atomic<int> got{0};
  const int total = kProducers * per;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < kConsumers; ++c)
    ts.emplace_back([&, c = ctx, cancel = cancel] {
      while (q->Recv(c)) {
        if (++got == total) cancel();
      }
    });
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([&, p, c = ctx] {
      for (int i = 0; i < per; ++i) (void)q->Add(c, Item{std::move(keys[p][i]), i});
    });
  for (auto& t : ts) t.join();
  return total / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class DiscardSink : public logx::Sink {
 public:
  // Only sums line sizes, so the enabled figure measures building and formatting the line, with
  // almost no output cost.
  void Write(std::string_view line) override { n_ += line.size(); }
  size_t n_ = 0;
};

template <class F>
double NsPerCall(int n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  // Average nanoseconds per call over n calls, with the loop overhead included.
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 on text it cannot read. rounds must be at least 1, because best and median read
  // the vectors unchecked.
  int per = argc > 1 ? std::atoi(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  // Interleave the runs so both see the same machine noise. The plain queue
  // swings between two speeds from run to run on a busy scheduler, so both
  // the best and the median are shown.
  std::vector<double> plain, ours;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(RunPlain(per));
    ours.push_back(RunQueue(per));
  }
  auto best = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("queue: %d producers, %d consumers, %d unique items, no delay, %d interleaved rounds\n", kProducers,
              kConsumers, kProducers * per, rounds);
  std::printf("  plain mutex+deque+cv : best %10.0f  median %10.0f items/s\n", best(plain), median(plain));
  std::printf("  queuex::Queue        : best %10.0f  median %10.0f items/s\n", best(ours), median(ours));
  std::printf("  ratio queuex/plain   : best %10.2f  median %10.2f (target >= 0.50)\n", best(ours) / best(plain),
              median(ours) / median(plain));

  auto sink = std::make_shared<DiscardSink>();
  // Both loggers share the sink. At Info level, off filters out Debug lines, while on, at Debug
  // level, formats them and writes them to the sink.
  logx::Logger off(logx::Config{logx::Level::Info, false, {sink}});
  logx::Logger on(logx::Config{logx::Level::Debug, false, {sink}});
  std::string path = "/home/some/folder/file.txt";
  const int n = 20'000'000;
  double disabled = NsPerCall(n, [&](int i) {
    off.Debug("Checking item", {logx::Str("relative_path", path), logx::Int("i", i)});
  });
  // The enabled run makes n / 100 = 200,000 calls, since each call costs far more. The result is
  // still an average per line.
  double enabled = NsPerCall(n / 100, [&](int i) {
    on.Debug("Checking item", {logx::Str("relative_path", path), logx::Int("i", i)});
  });
  std::printf("log: Debug line with two fields\n");
  std::printf("  disabled             : %12.2f ns/line (target < 20 ns)\n", disabled);
  std::printf("  enabled, discarded   : %12.2f ns/line\n", enabled);
  std::printf("  ratio disabled/enabled: %11.4f\n", disabled / enabled);
  return 0;
}

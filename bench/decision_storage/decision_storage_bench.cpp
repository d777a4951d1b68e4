// The decision queue store against a plain mutex FIFO of the same decisions,
// in the same run: one task adds a first sync's decisions (folders before
// what they hold, ten files and up to ten sub-folders per folder), then 80
// takers take them (and, from the store, settle them). Prints the time of
// each, their ratio at 100 000 and 1 000 000 decisions, and how each grows
// from one size to the other; the store should grow within 1.5x of the
// FIFO's growth.
//
// Both sides are timed alike: the same decisions, copied in and handed out
// under one lock, their memory freed within the timed drain, the takers
// started before the clock and the drain's end stamped by whoever finishes
// the last decision (80 threads waking, exiting and being joined on a busy
// machine took most of the FIFO's time at the small size). Freed memory stays in the process and each side
// and size gets one untimed round first, so the timed rounds run on memory
// already faulted in: on this virtual machine a first-touch page fault
// costs tens of microseconds and swamped the figures (one round of the FIFO
// took 0.3 s one time and 4.3 s the next). The minor faults of the timed
// rounds are printed to show it. Wall and process CPU time are printed;
// the CPU time leaves out what other work on the machine took, which also
// slows a long run more than a short one that fits in a time slice.
//
//   decision_storage_bench [small=100000] [large=1000000] [rounds=7]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/resource.h>
#endif

#include "user/decision_storage/decision_storage.h"
#include "x/syncx/select.h"

namespace {

namespace fsync = ::vantry::fsync;
using Clock = std::chrono::steady_clock;
constexpr int kTakers = 80;

// A first sync's decisions in the order the engine emits them: a folder,
// then its files, then its sub-folders' subtrees. Folders form a balanced
// tree of fan-out 10 (folder k holds folders 10k+1 to 10k+10).
std::vector<fsync::Decision> FirstSync(size_t n) {
  const size_t folders = (n + 10) / 11;
  std::vector<fsync::Decision> out;
  out.reserve(n);
  std::vector<std::pair<size_t, std::string>> stack{{0, "/home/generated"}};
  while (!stack.empty() && out.size() < n) {
    auto [k, path] = std::move(stack.back());
    stack.pop_back();
    fsync::Decision d;
    d.RelativePath = path;
    d.Flag = fsync::DecisionCreateDirLocal;
    d.RemoteIsDir = true;
    out.push_back(d);
    for (int i = 0; i < 10 && out.size() < n; ++i) {
      fsync::Decision fd;
      fd.RelativePath = path + "/file" + std::to_string(i) + ".bin";
      fd.Flag = fsync::DecisionDownloadRemote;
      fd.RemoteValidEtag = "0123456789abcdef0123456789abcdef";
      out.push_back(std::move(fd));
    }
    for (size_t i = 10; i >= 1; --i) {
      if (10 * k + i < folders) stack.emplace_back(10 * k + i, path + "/folder" + std::to_string(i));
    }
  }
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Minor page faults of the process so far.
long Faults() {
#ifdef __GLIBC__
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
#else
  return 0;
#endif
}

void KeepFreedMemory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_MAX, 0);  // large blocks from the heap too, so that they are reused
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

// Wall and process CPU time of each phase. On this shared machine the wall
// time also holds whatever else runs; the CPU time is the work done.
struct Times {
  double add = 0, drain = 0;
  double cpuAdd = 0, cpuDrain = 0;
  long faults = 0;
  double total() const { return add + drain; }
  double cpuTotal() const { return cpuAdd + cpuDrain; }
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The end of a drain: stamped by the taker that finishes the last decision,
// so that the takers' exits and joins are timed for neither side.
class Finish {
 public:
  explicit Finish(size_t n) : n_(n) {}
  // One decision finished; true for the last one.
  bool Done() {
    if (count_.fetch_add(1) + 1 != n_) return false;
    wall_ = Clock::now();
    cpu_ = CpuSeconds();
    return true;
  }
  Clock::time_point wall() const { return wall_; }
  double cpu() const { return cpu_; }

 private:
  const size_t n_;
  std::atomic<size_t> count_{0};
  Clock::time_point wall_;
  double cpu_ = 0;
};

// Starts the takers and waits until all of them wait at a gate (starting 80
// threads is not what is measured), times add() on this thread, then opens
// the gate and times until the takers' take(finish) has finished the last
// decision.
template <class Add, class Take>
Times Run(size_t n, Add add, Take take) {
  Finish finish(n);
  std::atomic<int> waiting{0};
  std::atomic<bool> open{false};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&] {
      waiting.fetch_add(1);
      waiting.notify_one();
      open.wait(false);
      take(finish);
    });
  }
  for (int w = waiting.load(); w < kTakers; w = waiting.load()) waiting.wait(w);
  Times t;
  long f0 = Faults();
  double c0 = CpuSeconds();
  auto t0 = Clock::now();
  add();
  auto t1 = Clock::now();
  double c1 = CpuSeconds();
  open = true;
  open.notify_all();
  for (auto& th : takers) th.join();
  t.add = Seconds(t0, t1);
  t.drain = Seconds(t1, finish.wall());
  t.cpuAdd = c1 - c0;
  t.cpuDrain = finish.cpu() - c1;
  t.faults = Faults() - f0;
  return t;
}

// Adds every decision, then 80 takers take them all.
Times RunFifo(const std::vector<fsync::Decision>& ds) {
  std::mutex mu;
  std::deque<fsync::Decision> q;
  return Run(
      ds.size(),
      [&] {
        for (const auto& d : ds) {
          std::lock_guard<std::mutex> l(mu);
          q.push_back(d);
        }
      },
      [&](Finish& finish) {
        for (;;) {
          {
            fsync::Decision d;
            std::lock_guard<std::mutex> l(mu);
            if (q.empty()) return;
            d = std::move(q.front());
            q.pop_front();
          }  // the decision taken is freed before the stamp, on both sides
          finish.Done();
        }
      });
}

// Adds every decision, then 80 takers take and settle them all.
Times RunStore(const std::vector<fsync::Decision>& ds) {
  auto ctx = contextx::Background();
  auto s = decision_storage::New(ctx, logx::Logger(), "bench");
  syncx::Event done;
  Times t = Run(
      ds.size(), [&] { for (const auto& d : ds) (void)s->Add(ctx, d); },
      [&](Finish& finish) {
        for (;;) {
          bool took = false;
          {
            auto got = s->GetNext(ctx);
            if (got) {
              (void)s->Succeed(ctx, *got);
              took = true;
            }
          }  // the decision taken is freed before the stamp, on both sides
          if (took) {
            if (finish.Done()) done.Set();
            continue;
          }
          // Nothing may run now: wait for a settle to release something.
          std::optional<decision_storage::Signal> sig;
          if (syncx::Select(syncx::OnEvent(done), syncx::Recv(s->NewItem(), sig)) == 0) return;
        }
      });
  if (s->Length() != 0) {
    std::fprintf(stderr, "store not drained: %lld left\n", static_cast<long long>(s->Length()));
    std::exit(1);
  }
  return t;
}

// Other work on the machine only ever adds time, so the least disturbed
// round is the best estimate of each side's own cost: the round with the
// least wall time and, apart, the one with the least CPU time.
struct Best {
  Times wall, cpu;
  void Add(const Times& t, bool first) {
    if (first || t.total() < wall.total()) wall = t;
    if (first || t.cpuTotal() < cpu.cpuTotal()) cpu = t;
  }
};

struct Figures {
  Best fifo, store;
};

// Rounds of all four runs, the sizes and the sides interleaved (and the
// order turned round every other round), so that a busy spell of the
// machine does not fall on one size or one side only.
void Measure(const std::vector<fsync::Decision>* ds[2], int rounds, Figures fig[2]) {
  for (int i = 0; i < 2; ++i) {
    (void)RunFifo(*ds[i]);
    (void)RunStore(*ds[i]);
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      int step = r % 2 == 0 ? k : 3 - k;
      int i = step / 2;
      if (step % 2 == 0) {
        fig[i].fifo.Add(RunFifo(*ds[i]), r == 0);
      } else {
        fig[i].store.Add(RunStore(*ds[i]), r == 0);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t small = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  size_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  KeepFreedMemory();
  std::printf("decision queue store vs mutex FIFO: one task adds, then %d takers take and settle; "
              "best of %d interleaved rounds after one warm-up round each\n",
              kTakers, rounds);
  const std::vector<fsync::Decision> smallSet = FirstSync(small), largeSet = FirstSync(large);
  const std::vector<fsync::Decision>* ds[2] = {&smallSet, &largeSet};
  Figures fig[2];
  Measure(ds, rounds, fig);
  for (int i = 0; i < 2; ++i) {
    const Times& f = fig[i].fifo.wall;
    const Times& s = fig[i].store.wall;
    std::printf("%9zu decisions, wall: FIFO %7.3f s (add %.3f, drain %.3f, %ld faults)  "
                "store %7.3f s (add %.3f, drain %.3f, %ld faults)  store/FIFO %.2fx\n",
                ds[i]->size(), f.total(), f.add, f.drain, f.faults, s.total(), s.add, s.drain, s.faults,
                s.total() / f.total());
    const Times& fc = fig[i].fifo.cpu;
    const Times& sc = fig[i].store.cpu;
    std::printf("%9zu decisions, CPU:  FIFO %7.3f s (add %.3f, drain %.3f)  store %7.3f s (add %.3f, drain %.3f)  "
                "store/FIFO %.2fx\n",
                ds[i]->size(), fc.cpuTotal(), fc.cpuAdd, fc.cpuDrain, sc.cpuTotal(), sc.cpuAdd, sc.cpuDrain,
                sc.cpuTotal() / fc.cpuTotal());
  }
  auto growth = [&](const char* what, double f0, double f1, double s0, double s1) {
    std::printf("growth %zu -> %zu, %s: FIFO %.2fx  store %.2fx  store growth / FIFO growth %.2fx (target <= 1.50)\n",
                small, large, what, f1 / f0, s1 / s0, (s1 / s0) / (f1 / f0));
  };
  growth("wall", fig[0].fifo.wall.total(), fig[1].fifo.wall.total(), fig[0].store.wall.total(),
         fig[1].store.wall.total());
  growth("CPU ", fig[0].fifo.cpu.cpuTotal(), fig[1].fifo.cpu.cpuTotal(), fig[0].store.cpu.cpuTotal(),
         fig[1].store.cpu.cpuTotal());
  return 0;
}

// 10 000 files created across 100 new folders while the tree is watched:
// every creation must be delivered. The baseline is a bare inotify reader
// that also watches each new folder as it is reported (and does nothing
// else: no scan, so it loses what is created in a folder before its watch),
// measured in the same run on the same workload. Rates are events read per
// second from the start of the workload to the last event; "lag" is how
// long after the producer's last file the last event arrived.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "x/syncx/clock.h"
#include "x/syncx/select.h"
#include "x/windowsx/watcher/watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

struct Result {
  size_t delivered = 0;  // distinct files whose creation was reported
  size_t events = 0;     // every event read
  double seconds = 0;
  double lag = 0;
};

std::atomic<int64_t> producerEnd{0};
int64_t Now() { return Clock::now().time_since_epoch().count(); }
double Since(int64_t t0, Clock::time_point t1) {
  return std::chrono::duration<double>(t1.time_since_epoch() - Clock::duration(t0)).count();
}

void Produce(const std::string& root) {
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string p = dir + "/f" + std::to_string(f);
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ::close(fd);
    }
  }
  producerEnd = Now();
}

bool IsFile(const std::string& p) { return p.find("/f") != std::string::npos && p.rfind("/d") < p.rfind("/f"); }

Result RunRaw(const std::string& root) {
  Result r;
  int ifd = ::inotify_init1(IN_CLOEXEC);
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  std::unordered_map<int, std::string> dirs;
  dirs[::inotify_add_watch(ifd, root.c_str(), mask)] = root;
  std::unordered_set<std::string> seen;
  auto start = Clock::now();
  std::thread producer(Produce, root);
  std::vector<char> buf(65536);
  auto last = start;
  for (;;) {
    pollfd p{ifd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;  // quiet for 2 s: nothing more will come
    ssize_t n = ::read(ifd, buf.data(), buf.size());
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf.data() + off);
      off += sizeof(inotify_event) + ev->len;
      ++r.events;
      if (!(ev->mask & IN_CREATE) || !dirs.count(ev->wd)) continue;
      std::string full = dirs[ev->wd] + "/" + ev->name;
      if (ev->mask & IN_ISDIR) {
        dirs[::inotify_add_watch(ifd, full.c_str(), mask)] = full;
      } else {
        seen.insert(full);
      }
    }
    last = Clock::now();
    if (seen.size() == kFiles) break;
  }
  producer.join();
  ::close(ifd);
  r.delivered = seen.size();
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.lag = std::max(0.0, Since(producerEnd, last));
  return r;
}

Result RunWatcher(const std::string& root) {
  Result r;
  // Every event counts here: no Windows-sized buffer to overflow.
  auto w = windowsx::NewWatcher({.bufferSize = 0}).value();
  if (auto err = w->Add(root)) {
    std::fprintf(stderr, "Add: %s\n", err.Text().c_str());
    std::exit(1);
  }
  std::unordered_set<std::string> seen;
  auto start = Clock::now();
  std::thread producer(Produce, root);
  auto last = start;
  while (seen.size() < kFiles) {
    std::optional<windowsx::FSEvent> ev;
    std::optional<errx::Error> err;
    syncx::Timer quiet(syncx::RealClock(), std::chrono::seconds(2));
    int i = syncx::Select(syncx::Recv(w->Events, ev), syncx::Recv(w->Errors, err), syncx::OnEvent(quiet.C()));
    if (i == 2) break;
    if (i == 1) {
      if (err && *err) std::fprintf(stderr, "watcher error: %s\n", err->Text().c_str());
      continue;
    }
    if (!ev) break;
    ++r.events;
    last = Clock::now();
    if (windowsx::Has(ev->Op, windowsx::NotifyOp::Create) && IsFile(ev->Name)) seen.insert(ev->Name);
  }
  producer.join();
  w->Close();
  r.delivered = seen.size();
  r.seconds = std::chrono::duration<double>(last - start).count();
  r.lag = std::max(0.0, Since(producerEnd, last));
  return r;
}

int main() {
  char tmpl[] = "/tmp/bench_watcher.XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  constexpr int kRounds = 5;
  std::vector<double> rawRates, ourRates;
  size_t ourLost = 0, rawLost = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      std::string root = base + "/r" + std::to_string(round) + (which ? "w" : "b");
      fs::create_directory(root);
      Result r = which ? RunWatcher(root) : RunRaw(root);
      double rate = r.events / r.seconds;
      size_t lost = kFiles - r.delivered;
      std::printf("round %d %-8s files %5zu/%d lost %4zu | %6zu events in %.3f s = %6.0f events/s, lag %.1f ms\n",
                  round, which ? "watcher" : "raw", r.delivered, kFiles, lost, r.events, r.seconds, rate,
                  r.lag * 1000);
      (which ? ourRates : rawRates).push_back(rate);
      (which ? ourLost : rawLost) += lost;
      fs::remove_all(root);
    }
  }
  fs::remove_all(base);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ours = median(ourRates), raw = median(rawRates);
  std::printf("watcher: median %.0f events/s, %zu of %d files lost in %d rounds\n", ours, ourLost,
              kFiles * kRounds, kRounds);
  std::printf("raw inotify baseline: median %.0f events/s, %zu of %d files lost in %d rounds\n", raw, rawLost,
              kFiles * kRounds, kRounds);
  std::printf("ratio watcher/raw: %.2f\n", ours / raw);
  return ourLost == 0 ? 0 : 1;
}

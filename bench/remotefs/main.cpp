// The remote tree cache on a large tree (default 10 000 folders, 100 000
// files) served by the reference service in this process. Each figure is
// printed with a baseline measured in the same run:
// - first full check   vs the same metadata fetches by 80 plain workers;
// - unchanged check    vs one plain metadata fetch of "/" (CPU time);
// - cache file save    vs writing the same bytes with one write;
// - cache file load    vs parsing the same file as plain JSON (target < 1 s);
// - memory per remote entry (heap in use after the first check).
//
//   bench_remotefs [folders=10000] [files=100000]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remotefs/remotefs.h"
#include "testserver/testserver.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of the whole process, all threads included, so the service running in this
// process is counted too.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Bytes handed out from the malloc arenas plus bytes in mmapped blocks.
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// All folders fetched by 80 workers, answers decoded and dropped.
size_t PlainWalk(api::Handle& client, size_t& entries) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> todo{"/"};
  size_t busy = 0, fetched = 0;
  entries = 0;
  bool failed = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < 80; ++i) {
    ts.emplace_back([&] {
      contextx::Context ctx;
      std::unique_lock<std::mutex> l(mu);
      for (;;) {
        // A worker wakes on new work, on failure, or when no fetch is in flight; an empty queue
        // with nothing busy means the walk is over.
        cv.wait(l, [&] { return !todo.empty() || busy == 0 || failed; });
        if (todo.empty() || failed) return;
        std::string p = std::move(todo.front());
        todo.pop_front();
        ++busy;
        l.unlock();
        auto m = client.GetMetadata(ctx, p);
        l.lock();
        --busy;
        ++fetched;
        if (!m) {
          failed = true;
        } else if (auto* f = dynamic_cast<api::Folder*>(m->get())) {
          entries += f->Children.size();
          for (auto& c : f->Children)
            if (c.Type != "file") todo.push_back((p == "/" ? "" : p) + "/" + c.GetLocalName());
        }
        // Wakes waiting workers after every fetch, both to hand out new paths and to let them exit
        // when the last fetch leaves the queue empty.
        cv.notify_all();
      }
    });
  }
  for (auto& t : ts) t.join();
  return failed ? 0 : fetched;
}

// Drives the remote tree cache on a fake clock, so a check runs only when Tick advances it;
// afterCheck counts finished checks and keeps the last one's result.
struct Harness {
  syncx::FakeClock clock;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  std::unique_ptr<remotefs::CheckQueue> queue;
  std::shared_ptr<remotefs::Handle> fs;
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool ok = false;

  void Start(std::shared_ptr<api::Handle> client, const std::string& userPath) {
    auto [c, cf] = contextx::WithCancel(contextx::Background());
    ctx = c;
    cancel = cf;
    queue = std::make_unique<remotefs::CheckQueue>(ctx);
    remotefs::Options opt;
    opt.clock = &clock;
    opt.afterCheck = [this](bool r) {
      std::lock_guard<std::mutex> l(mu);
      ++checks;
      ok = r;
      cv.notify_all();
    };
    fs = remotefs::New(ctx, wg, client, queue.get(), logx::Logger(), nullptr, "bench", userPath, opt);
  }
  // Reads the check count before advancing the clock, so a check that finishes at once is still
  // seen. It then blocks, without a timeout, until a new check reports, and returns that check's
  // result.
  bool Tick() {
    clock.WaitForTimers(1);
    int before;
    {
      std::lock_guard<std::mutex> l(mu);
      before = checks;
    }
    clock.Advance(std::chrono::seconds(1));
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return checks > before; });
    return ok;
  }
  // Cancels the context and waits for the cache's work to finish; the caller times this call as
  // the cache file save.
  void Stop() {
    cancel();
    wg.Wait();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for a non-numeric argument.
  const uint64_t folders = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;

  auto srv = testserver::Server::Start();
  if (!srv) {
    std::fprintf(stderr, "service: %s\n", srv.error().Text().c_str());
    return 1;
  }
  setenv("VANTRY_CA_BUNDLE", (*srv)->CaCertPath().c_str(), 1);
  auto t0 = Clock::now();
  if (auto err = (*srv)->Generate(files, folders, 8, "/home/generated", 1)) {
    std::fprintf(stderr, "generate: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("tree: %llu folders, %llu files generated in %.1f s\n", static_cast<unsigned long long>(folders),
              static_cast<unsigned long long>(files), Seconds(Clock::now() - t0));

  const std::string token = (*srv)->IssueTokens("").access_token;
  const std::string domain = (*srv)->Domain();
  // The token source ignores its arguments and always returns the same access token and domain.
  auto client = api::New([&](const contextx::Context&, bool) -> errx::Result<config::Token> {
    config::Token t;
    t.AccessToken = token;
    t.Domain = domain;
    return t;
  });
  std::string dir = std::filesystem::temp_directory_path() / ("bench_remotefs_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string userPath = dir + "/bench";

  // Baseline: the same fetches by plain workers (also warms the pool).
  size_t entries = 0;
  t0 = Clock::now();
  size_t fetched = PlainWalk(*client, entries);
  double plain = Seconds(Clock::now() - t0);
  if (!fetched) {
    std::fprintf(stderr, "plain walk failed\n");
    return 1;
  }

  // Heap is sampled before the harness exists, so the difference after the first check is charged
  // to the cache. The printed count adds 1 to the children counted by the walk, which leaves out
  // the root.
  size_t heap0 = HeapInUse();
  Harness h;
  h.Start(client, userPath);
  t0 = Clock::now();
  if (!h.Tick()) {
    std::fprintf(stderr, "first check failed\n");
    return 1;
  }
  double first = Seconds(Clock::now() - t0);
  size_t heap1 = HeapInUse();
  std::printf("first full check: %.3f s for %zu folders; plain 80-worker fetch of the same folders %.3f s; ratio %.2f\n",
              first, fetched, plain, first / plain);
  std::printf("memory: %.0f bytes per remote entry (%zu entries, heap +%.1f MiB)\n",
              double(heap1 - heap0) / double(entries + 1), entries + 1, (heap1 - heap0) / 1048576.0);

  // One check of the unchanged tree against one plain fetch of "/".
  double base = 1e9, check = 1e9;
  contextx::Context ctx;
  // Takes the minimum of five rounds for each figure; the fetch result and the Tick result are not
  // used.
  for (int i = 0; i < 5; ++i) {
    double c0 = CpuSeconds();
    auto r = client->GetMetadata(ctx, "/");
    base = std::min(base, CpuSeconds() - c0);
    c0 = CpuSeconds();
    h.Tick();
    check = std::min(check, CpuSeconds() - c0);
  }
  std::printf("unchanged check: %.2f ms CPU; one plain fetch of \"/\" %.2f ms CPU; ratio %.2f\n", check * 1e3,
              base * 1e3, check / base);

  t0 = Clock::now();
  h.Stop();
  double save = Seconds(Clock::now() - t0);
  const std::string cacheFile = userPath + "-cache.json";
  std::ifstream in(cacheFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string doc = ss.str();
  t0 = Clock::now();
  {
    // The inner scope closes the stream, so the flush falls inside the timed write.
    std::ofstream out(dir + "/raw.json", std::ios::binary);
    out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  double rawWrite = Seconds(Clock::now() - t0);
  std::printf("cache file: %.1f MiB; save %.3f s (stop included); plain write %.3f s; ratio %.2f\n",
              doc.size() / 1048576.0, save, rawWrite, save / rawWrite);

  t0 = Clock::now();
  // Parses without exceptions; a failed parse yields a discarded value, which makes the run fail
  // at exit.
  auto parsed = nlohmann::json::parse(doc, nullptr, false);
  double rawParse = Seconds(Clock::now() - t0);
  Harness h2;
  t0 = Clock::now();
  // The same userPath makes the second cache load the file the first one saved.
  h2.Start(client, userPath);  // loads the file before returning
  double load = Seconds(Clock::now() - t0);
  std::printf("cache file load: %.3f s (target < 1 s); plain JSON parse %.3f s; ratio %.2f\n", load, rawParse,
              load / rawParse);
  (*srv)->ClearRequests();
  bool ok = h2.Tick();
  std::printf("first check after the restart: %s, %zu requests\n", ok ? "ok" : "FAILED", (*srv)->Requests().size());
  h2.Stop();
  std::filesystem::remove_all(dir);
  return ok && !parsed.is_discarded() ? 0 : 1;
}

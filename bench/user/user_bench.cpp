// Figures of an account session against the reference service, which runs
// as its own process (so that memory figures are the client's alone). Each
// is printed with a baseline measured in the same run:
// - first sync of a remote tree (default 10 000 folders, 100 000 files)
//   into placeholders: wall time, items per second, peak RSS; baseline:
//   creating the same sparse files and folders with the same extended
//   attributes directly;
// - opening (hydrating) a large placeholder (default 512 MiB) through the
//   fetch-data callback; baseline: curl downloading the same file from the
//   same service to the same disk. Best of three interleaved rounds each.
//
//   user_bench placeholders [files=100000] [folders=10000]
//   user_bench hydrate [MiB=512]
//   user_bench            (both, with the defaults)
#include <fcntl.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/users.h"
#include "user/user.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/cred/credentials.h"

// Passed to posix_spawnp, so each spawned program gets this process's environment as it stands at
// the spawn, including anything set with setenv before it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A missing or unreadable file yields an empty string. The callers rely on that: SyscallCounter
// reads it as "no tracing here", and Service::Start reads it as "the service has not written its
// port yet".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// User and system time of the whole process, all its threads.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately, so the microsecond sum may pass a million;
  // dividing by 1e6 still carries it. For example, 1 s 600000 µs plus 2 s 500000 µs gives 3 + 1.1
  // = 4.1 s.
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB and is a peak that never falls. The figures therefore compare
  // peaks taken before and after the session rather than current use.
  return ru.ru_maxrss;
}

// Counts the system calls of this process's threads, those started later
// included (theirs are added as they end), through the kernel's syscall
// tracepoint. Unavailable (-1) where tracing is closed to the bench.
class SyscallCounter {
 public:
  // Tries the tracefs mount and then the older debugfs one, stopping at the first that yields the
  // tracepoint id. If neither does, or perf_event_open fails and returns -1, fd_ stays negative
  // and Count reports -1.
  SyscallCounter() {
    std::string id;
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      id = ReadAll(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
      if (!id.empty()) break;
    }
    if (id.empty()) return;
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = std::stoull(id);
    // inherit makes threads created after this point count too. That is why the session's counter
    // must be read only after its threads have ended.
    a.inherit = 1;
    a.exclude_kernel = 0;
    // pid 0 with cpu -1 means this process on any CPU. No group fd is given, and the counter
    // starts counting as soon as it is opened.
    fd_ = int(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // Reads the running total since the counter was opened. It returns -1 when the counter was never
  // opened or the read comes back short.
  long long Count() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != sizeof v) return -1;
    return (long long)v;
  }

 private:
  int fd_ = -1;
};

// Prints one decimal, e.g. 550000 calls over 110000 items gives "5.0". It prints "n/a" when the
// count is unavailable, so no negative or divide-by-zero figure appears.
std::string PerItem(long long calls, size_t items) {
  if (calls < 0 || items == 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", double(calls) / double(items));
  return buf;
}

std::string Uptime() {
  std::string s = ReadAll("/proc/loadavg");
  // Finds the third space of /proc/loadavg, so only the 1, 5 and 15 minute averages are kept. For
  // example, "0.52 0.61 0.70 2/345 6789" becomes "load 0.52 0.61 0.70".
  auto cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return "load " + s.substr(0, cut);
}

// Runs a program; its output goes to files. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal gives -1, so callers that test for 0 treat it as a failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Counts the lines of the messages the first sync writes per item, and keeps
// every other line: a run that stalls leaves them behind for the post-mortem,
// and they are few enough not to slow the run down.
class Counter : public logx::Sink {
 public:
  // Counted lines return early and are never kept, which keeps memory small on large syncs. Error
  // lines go to stderr for the first five only, since errors++ is a post-increment, and are also
  // kept. Only kept_ needs the mutex; the counters are atomics.
  void Write(std::string_view line) override {
    if (line.find("\tItem created locally\t") != std::string_view::npos) {
      ++files;
      return;
    }
    if (line.find("\tDirectory created locally\t") != std::string_view::npos) {
      ++folders;
      return;
    }
    if (line.find("\tERROR\t") != std::string_view::npos) {
      // The view need not be NUL-terminated, so its length is passed explicitly with %.*s.
      if (errors++ < 5) std::fprintf(stderr, "%.*s", int(line.size()), line.data());
    }
    std::lock_guard<std::mutex> l(mu_);
    // Past a million kept lines, further lines are silently dropped.
    if (kept_.size() < kMaxKept) kept_.emplace_back(line);
  }
  void Save(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::lock_guard<std::mutex> l(mu_);
    for (auto& line : kept_) out << line;
    // The trailer lets a saved log be matched against the counts the run reported.
    out << "# " << files << " files and " << folders << " folders created locally\n";
  }
  std::atomic<size_t> files{0}, folders{0}, errors{0};

 private:
  static constexpr size_t kMaxKept = 1'000'000;
  std::mutex mu_;
  std::vector<std::string> kept_;
};

// The account folder starts empty: there is nothing for discovery to find.
class idleDiscovery : public discover::Handle {
 public:
  // Each call succeeds at once without doing anything, so no walk competes with the first sync.
  errx::Error Walk(const contextx::Context&, const std::string&) override { return {}; }
  errx::Error Pause(const contextx::Context&) override { return {}; }
  errx::Error Start(const contextx::Context&) override { return {}; }
};

// The reference service in its own process, with one generated account.
struct Service {
  std::string dir, ca, domain, sub, accessToken;
  config::Token token;
  pid_t pid = -1;

  // Generates the requested tree inside a separate process, then polls its stdout every 50 ms, up
  // to 6000 times (five minutes), for a complete "PORT=" line. Only then is the token file read.
  // Success requires a non-empty sub, which also names the account folder.
  bool Start(const std::string& root, uint64_t files, uint64_t folders, uint64_t fileSize) {
    dir = root + "/service";
    fs::create_directories(dir);
    // The service binary is found relative to this executable: two directories up, then
    // tools/testserver.
    std::string bin = fs::canonical("/proc/self/exe").parent_path().string() + "/../../tools/testserver/vantry-testserver";
    pid = Spawn({bin, "--data", dir, "--quiet", "--generate", std::to_string(files) + "," + std::to_string(folders),
                 "--file-size", std::to_string(fileSize), "--token-file", dir + "/token.json"},
                dir + "/out", dir + "/err");
    if (pid < 0) return false;
    std::string port;
    for (int i = 0; i < 6000 && port.empty(); ++i) {
      std::string out = ReadAll(dir + "/out");
      auto at = out.find("PORT=");
      // Requiring the newline avoids reading a port number that is only half written.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        // Skips the five characters of "PORT=". For example, "PORT=8443\n" at offset 0 gives
        // substr(5, 4) = "8443". The value is only tested for being non-empty.
        port = out.substr(at + 5, out.find('\n', at) - at - 5);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (port.empty()) return false;
    // The non-throwing parse gives a discarded value on bad JSON, which fails is_object.
    auto j = nlohmann::json::parse(ReadAll(dir + "/token.json"), nullptr, false);
    if (!j.is_object()) return false;
    ca = dir + "/ca.pem";
    domain = j.value("domain", "");
    sub = j.value("sub", "");
    accessToken = j.value("access_token", "");
    token.AccessToken = accessToken;
    token.RefreshToken = j.value("refresh_token", "");
    token.TokenType = "Bearer";
    token.Domain = domain;
    token.Email = j.value("email", "");
    // The expiry defaults to an hour when the file has no expires_in.
    token.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(j.value("expires_in", 3600));
    // Set in this process's environment so the client, and later spawns, trust the service's
    // certificate.
    setenv("VANTRY_CA_BUNDLE", ca.c_str(), 1);
    return !sub.empty();
  }
  ~Service() {
    if (pid > 0) {
      // The service is stopped and reaped whenever it was spawned, including on early error
      // returns from the benchmarks.
      kill(pid, SIGTERM);
      Wait(pid);
    }
  }
};

// One running session of the service's account.
struct Session {
  // Shared because the logger configuration holds it as a sink while the benchmark reads its
  // counts.
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup wg;
  std::string userPath;

  // Each session gets a fresh in-memory users store holding only the service's token. The Info
  // level is what makes the per-item "created locally" lines reach Counter. Discovery is replaced
  // by idleDiscovery.
  bool Start(const Service& svc) {
    auto users = config::NewUsersDB(windowsx::NewMemoryStore());
    if (!users->SaveToken(svc.token).ok()) return false;
    logx::Config cfg;
    cfg.level = logx::Level::Info;
    cfg.sinks = {counter};
    user::Options opt;
    opt.components.NewDiscover = [](const contextx::Context&, syncx::WaitGroup&,
                                    discover::Opts) -> errx::Result<std::shared_ptr<discover::Handle>> {
      return std::shared_ptr<discover::Handle>(std::make_shared<idleDiscovery>());
    };
    // Computed rather than read back from the session, so it depends on main having pointed HOME
    // at the temporary folder first.
    userPath = std::string(getenv("HOME")) + "/Torvanel-Vantry/" + svc.sub;
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    // user::New's result is negated, so a falsy result means the session started.
    return !user::New(ctx, wg, logx::Logger(cfg), svc.sub, users, [] { return false; }, nullptr, opt);
  }
  // Cancelling first lets the session's work end, so the wait returns. The destructor calls Stop
  // again after an explicit call.
  void Stop() {
    if (cancel) cancel();
    wg.Wait();
  }
  ~Session() { Stop(); }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition met at the very limit still counts.
  return pred();
}

// The same tree made directly: folders and sparse files of the same sizes
// and times, with the placeholders' extended attributes.
struct Entry {
  // Path relative to the collected root, reused under the mirror root.
  std::string rel;
  bool dir;
  int64_t size;
  timespec mtime;
  std::string state, identity;
};

// recursive_directory_iterator yields each folder before its contents, so MakeDirectly finds every
// parent already made. lstat keeps links from being followed, and entries it fails on are skipped.
// An attribute that is absent or larger than 8192 bytes stays empty and is not copied.
std::vector<Entry> Collect(const std::string& root) {
  std::vector<Entry> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    Entry e{fs::relative(it->path(), root).string(), S_ISDIR(st.st_mode), st.st_size, st.st_mtim, {}, {}};
    char buf[8192];
    ssize_t n = lgetxattr(it->path().c_str(), cfapi::standin::kStateXattr, buf, sizeof buf);
    if (n > 0) e.state.assign(buf, size_t(n));
    n = lgetxattr(it->path().c_str(), cfapi::standin::kIdentityXattr, buf, sizeof buf);
    if (n > 0) e.identity.assign(buf, size_t(n));
    out.push_back(std::move(e));
  }
  return out;
}

// Only the creation is timed. mkdir's failure is ignored, while O_EXCL makes an existing file fail
// and be skipped. ftruncate gives a sparse file of the recorded size. futimens sets both access
// and modification time to the recorded mtime.
double MakeDirectly(const std::vector<Entry>& entries, const std::string& root) {
  auto t0 = Clock::now();
  for (auto& e : entries) {
    std::string p = root + "/" + e.rel;
    int fd;
    if (e.dir) {
      mkdir(p.c_str(), 0777);
      fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0 && ftruncate(fd, e.size) != 0) std::perror("ftruncate");
    }
    if (fd < 0) {
      std::perror(p.c_str());
      continue;
    }
    if (!e.identity.empty()) fsetxattr(fd, cfapi::standin::kIdentityXattr, e.identity.data(), e.identity.size(), 0);
    if (!e.state.empty()) fsetxattr(fd, cfapi::standin::kStateXattr, e.state.data(), e.state.size(), 0);
    timespec ts[2] = {e.mtime, e.mtime};
    futimens(fd, ts);
    close(fd);
  }
  return Seconds(Clock::now() - t0);
}

int Placeholders(const std::string& home, uint64_t files, uint64_t folders) {
  std::printf("first sync of %llu files in %llu folders into placeholders\n", (unsigned long long)files,
              (unsigned long long)folders);
  Service svc;
  if (!svc.Start(home, files, folders, 1024)) {
    std::fprintf(stderr, "the reference service did not start: %s\n", ReadAll(svc.dir + "/err").c_str());
    return 1;
  }
  // Taken after the service starts, which runs in its own process and so adds nothing here.
  const long rssBefore = PeakRSSKiB();
  // Created before the session, so inherit covers every thread the session starts.
  auto calls = std::make_unique<SyscallCounter>();
  const double cpu0 = CpuSeconds();
  Session s;
  auto t0 = Clock::now();
  if (!s.Start(svc)) return 1;
  // A first sync that makes no placeholder for five minutes has stalled,
  // however loaded the machine.
  size_t seen = 0;
  auto lastProgress = Clock::now();
  // The predicate also ends the wait after 300 s without a new placeholder. So done can be true on
  // a stall, which is why the file count is tested again below.
  const bool done = WaitFor(
      [&] {
        size_t now = s.counter->files + s.counter->folders;
        if (now != seen) {
          seen = now;
          lastProgress = Clock::now();
        }
        return s.counter->files >= files || Clock::now() - lastProgress > 300s;
      },
      1800s);
  if (!done || s.counter->files < files) {
    const std::string log = home + "/client.log";
    s.counter->Save(log);
    std::fprintf(stderr, "stalled: only %zu of %llu placeholders (%zu folders) after %.0f s, none for %.0f s; "
                 "the session's log is kept in %s\n",
                 s.counter->files.load(), (unsigned long long)files, s.counter->folders.load(),
                 Seconds(Clock::now() - t0), Seconds(Clock::now() - lastProgress), log.c_str());
    return 1;
  }
  const double took = Seconds(Clock::now() - t0);
  const size_t items = s.counter->files + s.counter->folders;
  // Measured before Stop so the session's peak is not affected by teardown.
  const long rss = PeakRSSKiB();
  const std::string loadAtEnd = Uptime();
  // Stop must come before Count: the session threads' calls are added only as those threads end.
  s.Stop();
  const double cpu = CpuSeconds() - cpu0;
  const long long sessionCalls = calls->Count();
  calls.reset();

  // Collected after the session has stopped, so the baseline runs alone on the machine.
  auto entries = Collect(s.userPath);
  const std::string mirror = home + "/direct";
  fs::create_directories(mirror);
  calls = std::make_unique<SyscallCounter>();
  const double baseCpu0 = CpuSeconds();
  const double base = MakeDirectly(entries, mirror);
  const double baseCpu = CpuSeconds() - baseCpu0;
  const long long baseCalls = calls->Count();
  // The per-item memory is growth of the peak in KiB, e.g. (300000 − 20000) KiB over 110000 items
  // ≈ 2.55 KiB. Items come from log lines, while entries come from the disk walk, so the two
  // counts can differ.
  std::printf("  session:  %zu items (%zu files, %zu folders) in %.2f s = %.0f items/s; peak RSS %.1f MiB "
              "(%.1f MiB before the session, %.2f KiB per item); %.1f s CPU; %s system calls per item; "
              "%zu errors logged [%s]\n",
              items, s.counter->files.load(), s.counter->folders.load(), took, items / took, rss / 1024.0,
              rssBefore / 1024.0, double(rss - rssBefore) / double(items), cpu, PerItem(sessionCalls, items).c_str(),
              s.counter->errors.load(), loadAtEnd.c_str());
  std::printf("  baseline: %zu entries made directly (sparse files, xattrs, times) in %.2f s = %.0f items/s; "
              "%.1f s CPU; %s system calls per item [%s]\n",
              entries.size(), base, entries.size() / base, baseCpu, PerItem(baseCalls, entries.size()).c_str(),
              Uptime().c_str());
  std::printf("  ratio session/baseline time: %.1f, CPU: %.1f (target: at most 5, and at least 5000 items/s)\n",
              took / base, cpu / baseCpu);
  return 0;
}

errx::Error Hydrate(const std::string& path) {
  cfapi::CfProtectedHandle h;
  cfapi::HRESULT hr =
      cfapi::CfOpenFileWithOplock(path, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
  if (hr != cfapi::kHrOk) return cfapi::CfOpenFileWithOplockHResultToError(hr);
  // Offset 0 with length -1 requests the whole file.
  return cfapi::CfHydratePlaceholder(h, 0, -1, cfapi::CF_HYDRATE_FLAG_NONE, false).error();
}

errx::Error Dehydrate(const std::string& path) {
  cfapi::CfProtectedHandle h;
  cfapi::HRESULT hr =
      cfapi::CfOpenFileWithOplock(path, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
  if (hr != cfapi::kHrOk) return cfapi::CfOpenFileWithOplockHResultToError(hr);
  // Dropping the data means the next Hydrate must fetch it all again through the service.
  return cfapi::CfDehydratePlaceholder(h, 0, -1, cfapi::CF_DEHYDRATE_FLAG_NONE, false).error();
}

int HydrateBench(const std::string& home, uint64_t mib) {
  // Converts MiB to bytes, e.g. 512 << 20 = 536870912.
  const uint64_t size = mib << 20;
  std::printf("opening a %llu MiB placeholder through fetch-data\n", (unsigned long long)mib);
  Service svc;
  if (!svc.Start(home, 1, 1, size)) {
    std::fprintf(stderr, "the reference service did not start: %s\n", ReadAll(svc.dir + "/err").c_str());
    return 1;
  }
  Session s;
  if (!s.Start(svc)) return 1;
  if (!WaitFor([&] { return s.counter->files >= 1; }, 600s)) {
    std::fprintf(stderr, "no placeholder after 10 minutes\n");
    return 1;
  }
  std::string path, rp;
  for (auto& e : fs::recursive_directory_iterator(s.userPath + "/home")) {
    // Takes the last regular file found, skipping desktop.ini. The service generated one file, so
    // that should be it.
    if (e.is_regular_file() && e.path().filename() != "desktop.ini") path = e.path().string();
  }
  // Keeps the leading slash of the path below the account folder, which the URL below appends
  // after "/files".
  rp = path.substr(s.userPath.size());
  const std::string url = "https://api." + svc.domain + "/vantry/v1/files" + rp + "?download=true";
  const std::string curlOut = home + "/curl.bin";

  double best = 1e9, bestCurl = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Removed each round so curl writes a new file, as hydration does.
    fs::remove(curlOut);
    auto c0 = Clock::now();
    pid_t pid = Spawn({"curl", "-sS", "--fail", "--cacert", svc.ca, "-H", "Authorization: Bearer " + svc.accessToken,
                       "-o", curlOut, url},
                      home + "/curl.out", home + "/curl.err");
    if (pid < 0 || Wait(pid) != 0) {
      std::fprintf(stderr, "curl failed: %s\n", ReadAll(home + "/curl.err").c_str());
      return 1;
    }
    bestCurl = std::min(bestCurl, Seconds(Clock::now() - c0));
    // Catches a download that succeeded but came back short.
    if (fs::file_size(curlOut) != size) {
      std::fprintf(stderr, "curl fetched %llu bytes\n", (unsigned long long)fs::file_size(curlOut));
      return 1;
    }

    // Round 0 starts from a fresh placeholder. Later rounds must first drop the data the previous
    // round fetched. The dehydrate itself is not timed.
    if (round > 0) {
      if (auto err = Dehydrate(path)) {
        std::fprintf(stderr, "dehydrate: %s\n", err.Text().c_str());
        return 1;
      }
    }
    auto h0 = Clock::now();
    if (auto err = Hydrate(path)) {
      std::fprintf(stderr, "hydrate: %s\n", err.Text().c_str());
      return 1;
    }
    best = std::min(best, Seconds(Clock::now() - h0));
  }
  std::printf("  fetch-data: %.2f s = %.0f MiB/s (best of 3)\n", best, mib / best);
  std::printf("  curl:       %.2f s = %.0f MiB/s (best of 3)\n", bestCurl, mib / bestCurl);
  std::printf("  ratio curl time/fetch-data time: %.2f (target >= 0.8); %zu errors logged\n", bestCurl / best,
              s.counter->errors.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  char tmpl[] = "/tmp/vantry-user-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  // Checked before anything else, so an unsuitable filesystem fails with its reason instead of
  // partway through a benchmark.
  if (!cfapi::standin::Supported(home, &why)) {
    std::fprintf(stderr, "the cloud-files stand-in cannot work in %s: %s\n", home.c_str(), why.c_str());
    return 1;
  }
  // Set before any session starts, so the account folder and registry file land inside the
  // temporary folder and are removed with it.
  setenv("HOME", home.c_str(), 1);
  setenv("VANTRY_REGISTRY_HIVE", (home + "/registry.json").c_str(), 1);
  std::string mode = argc > 1 ? argv[1] : "";
  int rc = 0;
  if (mode.empty() || mode == "placeholders") {
    uint64_t files = argc > 2 ? std::stoull(argv[2]) : 100000, folders = argc > 3 ? std::stoull(argv[3]) : 10000;
    rc |= Placeholders(home + "/p", files, folders);
  }
  if (mode.empty() || mode == "hydrate") {
    // argv[2] is read as MiB only when a mode is named. With no mode, both benchmarks run with
    // their defaults.
    uint64_t mib = argc > 2 && !mode.empty() ? std::stoull(argv[2]) : 512;
    rc |= HydrateBench(home + "/h", mib);
  }
  // A failed run's folder holds its logs.
  if (rc == 0) fs::remove_all(home);
  return rc;
}

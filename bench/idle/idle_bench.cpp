// An account of N files once its first sync has settled: the CPU its
// session uses over the idle period, against the same session with an empty
// account measured at the same time (the baseline), and whether its status
// reads "Synchronized" exactly when nothing is queued.
//
//   idle_bench [files=10000] [idle seconds=60]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testserver/testserver.h"
#include "common/files.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file into a string; if the file cannot be opened, nothing is inserted and the
// result is empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  // Reads the process's stat line from /proc, rereading it on every call; an unreadable file gives
  // an empty string and the function returns 0.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name sits in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last ')'; close + 2 skips the ") " that follows it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Counting from the state field, fields[11] and fields[12] are utime and stime (fields 14 and 15
  // of the stat line), in clock ticks, hence the division by _SC_CLK_TCK.
  if (fields.size() < 13) return 0;
  return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// One client process for one account, in a home of its own.
struct Client {
  std::string home, log;
  pid_t pid = -1;
  int in = -1;

  bool Start(testserver::Server& srv, const std::string& sub) {
    // mkdtemp fills in the XXXXXX of tmpl in place, so each client gets a fresh directory.
    char tmpl[] = "/tmp/vantry-idle-XXXXXX";
    home = ::mkdtemp(tmpl);
    log = home + "/client.log";
    auto t = srv.IssueTokens(sub);
    // The tokens file holds one value per line: the service domain, the access token, the refresh
    // token and a final 0.
    std::ofstream(home + "/tokens") << srv.Domain() << "\n" << t.access_token << "\n" << t.refresh_token << "\n0\n";
    // These change this process's own environment, which the child inherits through environ at
    // spawn; the second Start overwrites them, so each child sees only its own home.
    setenv("HOME", home.c_str(), 1);
    setenv("VANTRY_REGISTRY_HIVE", (home + "/registry.json").c_str(), 1);
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of any spawned child, including the other client; the
    // dup2 onto descriptor 0 gives the child a copy without that flag, so only the read end
    // survives as its stdin.
    if (pipe2(p, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = home + "/client.err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bin = E2E_CLIENT_BIN, tokens = home + "/tokens";
    // The client is run with the account id, the tokens path and the log path as its arguments.
    std::vector<char*> argv{bin.data(), const_cast<char*>(sub.c_str()), tokens.data(), log.data(), nullptr};
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in = p[1];
    return rc == 0;
  }
  size_t Count(const std::string& text) const {
    std::string s = ReadAll(log);
    size_t n = 0;
    // The search resumes one character past each hit, so overlapping occurrences are counted too.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }
  bool Wait(const std::string& text, std::chrono::seconds limit) const {
    // Polls the log every 100 ms until the text appears or the limit passes.
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (Count(text) > 0) return true;
    }
    return false;
  }
  // The last status line's "synchronized" value.
  std::string LastStatus() const {
    std::string s = ReadAll(log);
    // Only the last status line counts; "none" means the client has not logged one yet.
    auto at = s.rfind("\tSync status\t");
    if (at == std::string::npos) return "none";
    // If the last line has no newline yet, find returns npos, so any match after it counts as
    // Synchronized.
    return s.find("\"synchronized\":true", at) < s.find('\n', at) ? "Synchronized" : "not synchronized";
  }
  // A failed run keeps its home, the client's log with it.
  void Stop(bool keep = false) {
    // A client that never spawned has nothing to stop.
    if (pid <= 0) return;
    (void)!::write(in, "quit\n", 5);
    // Sends "quit" on the client's stdin and blocks until it exits, so the home is removed only
    // after the process is gone.
    int st;
    ::waitpid(pid, &st, 0);
    ::close(in);
    if (keep) {
      std::printf("kept %s (log %s)\n", home.c_str(), log.c_str());
    } else {
      fs::remove_all(home);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t files = argc > 1 ? std::stoull(argv[1]) : 10000;
  const int idle = argc > 2 ? std::stoi(argv[2]) : 60;
  if (auto err = testserver::TrustProcessCa()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  auto srv = testserver::Server::Start();
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  auto& service = **srv;
  const std::string big = service.AddUser("big@example.com"), empty = service.AddUser("empty@example.com");
  // The second argument is files / 100 but never below 1: 10 000 files give 100, 50 files give 1.
  if (auto err = service.Generate(files, std::max<uint64_t>(1, files / 100), 1024, "/home/generated", 1, big)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  Client a, b;
  const auto start = Clock::now();
  if (!a.Start(service, big) || !b.Start(service, empty)) {
    std::fprintf(stderr, "cannot start %s\n", E2E_CLIENT_BIN);
    return 1;
  }
  const std::string folder = a.home + "/Torvanel-Vantry/" + big + "/home";
  // Settled: every placeholder made, the status reads Synchronized, and the
  // service has heard nothing but the periodic check for 5 s.
  bool sawQueued = false, settled = false;
  size_t lastMutations = 0;
  auto quietSince = Clock::now();
  for (auto end = Clock::now() + 900s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    // Latches once any unsynchronized status has appeared, even if it was later overwritten.
    sawQueued = sawQueued || a.Count("\"synchronized\":false") > 0;
    size_t m = 0;
    // Counts every non-GET request the service has seen so far; any change restarts the 5 s quiet
    // window.
    for (auto& r : service.Requests()) m += r.method != "GET";
    if (m != lastMutations) quietSince = Clock::now();
    lastMutations = m;
    if (benchx::Files(folder) == files && a.LastStatus() == "Synchronized" && Clock::now() - quietSince > 5s) {
      settled = true;
      break;
    }
  }
  const double settleS = std::chrono::duration<double>(Clock::now() - start).count();
  // The empty account must also finish its first sync, so both sessions are idle during the
  // measured window.
  if (!settled || !b.Wait("\tInitial sync done\t", 60s)) {
    std::fprintf(stderr, "the account never settled (%zu of %llu files, status %s); log: %s\n", benchx::Files(folder),
                 static_cast<unsigned long long>(files), a.LastStatus().c_str(), a.log.c_str());
    return 1;
  }
  std::printf("account of %llu files settled in %.1f s; status %s after settling, not synchronized while work was "
              "queued: %s\n",
              static_cast<unsigned long long>(files), settleS, a.LastStatus().c_str(), sawQueued ? "yes" : "NO");

  // Both processes are sampled over the same window, so the empty account's CPU is a baseline
  // taken under the same machine load.
  const double a0 = CpuSeconds(a.pid), b0 = CpuSeconds(b.pid);
  const size_t statusLines = a.Count("\tSync status\t");
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double cpuA = CpuSeconds(a.pid) - a0, cpuB = CpuSeconds(b.pid) - b0;
  // Also requires that no new status line appeared while idle, not only that the last one still
  // reads Synchronized.
  const bool stillSynced = a.LastStatus() == "Synchronized" && a.Count("\tSync status\t") == statusLines;
  std::printf("CPU while idle %d s: %.2f s = %.3f%% of one core (target < 1%%); empty account: %.2f s = %.3f%%; "
              "ratio %.2f\n",
              idle, cpuA, 100.0 * cpuA / idle, cpuB, 100.0 * cpuB / idle, cpuB > 0 ? cpuA / cpuB : 0.0);
  std::printf("status stayed Synchronized while idle: %s\n", stillSynced ? "yes" : "NO");
  // Passing needs idle CPU under 1 % of one core, an unchanged status, and at least one
  // unsynchronized status seen while work was queued.
  const bool ok = 100.0 * cpuA / idle < 1.0 && stillSynced && sawQueued;
  a.Stop(!ok);
  b.Stop();
  return ok ? 0 : 1;
}

// Whole-process figures of vantry-desktop against the reference service:
// time to the first placeholder, memory, CPU while idle and the stop, for one
// account of N files. Baselines measured in the same run: a plain client
// doing the least work one placeholder needs, and the same program running
// with no account.
//
//   app_bench [files=10000] [idle seconds=60]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/home.h"
#include "common/files.h"
#include "config/users.h"
#include "testserver/testserver.h"
#include "x/httpx/httpx.h"
#include "x/windowsx/cred/credentials.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads the whole file at each call, so the polling loops see everything the program has logged so
// far.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs bin in home h with stdout discarded and stderr written to errPath, the log that the waits
// below poll; returns -1 when apptest::Spawn reports failure.
pid_t Start(const std::string& bin, const apptest::Home& h, const std::string& errPath) {
  pid_t pid = -1;
  return apptest::Spawn(bin, {}, h, "/dev/null", errPath, &pid) == 0 ? pid : -1;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  // Gives 0 when the stat file cannot be read, as after the process is gone.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so fields are split only after
  // the last ')'; skipping ') ' leaves the state, field 3, as fields[0].
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (in >> f) fields.push_back(f);
  // Fields after the name start at field 3; utime is 14, stime 15.
  if (fields.size() < 13) return 0;
  // fields[11] and fields[12] are fields 14 and 15; clock ticks divided by the tick rate give
  // seconds: 250 ticks at 100 per second give 2.5 s.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MiB (VmRSS, VmHWM).
double StatusMiB(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; stod skips the spaces and stops before " kB", so
    // "VmRSS:   20480 kB" gives 20.0 MiB.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  // Polls every 10 ms and returns false once limit has passed without the text appearing.
  while (ReadAll(path).find(text) == std::string::npos) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the last status line the program logged reads synchronised.
bool LastStatusSynchronised(const std::string& log) {
  auto at = log.rfind("\tSync status\t");
  // The match must fall before the end of the last status line; if that line has no newline yet,
  // find gives npos and any later match counts.
  return at != std::string::npos && log.find("\"synchronised\":true", at) < log.find('\n', at);
}

// Settled: the first sync done, every placeholder made, and the status
// reading synchronised for 5 s on end. The first "synchronised" line alone
// comes before the first decision is queued, when the sync has barely begun.
bool WaitSettled(const std::string& errLog, const std::string& folder, uint64_t files,
                 std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  // syncedSince is reset at every change from unsettled to settled, so a single failing reading in
  // the 200 ms polls restarts the 5 s window.
  auto syncedSince = Clock::now();
  bool synced = false;
  for (; Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    const std::string log = ReadAll(errLog);
    const bool now = log.find("\tInitial sync done\t") != std::string::npos && LastStatusSynchronised(log) &&
                     benchx::Files(folder) >= files;
    if (now && !synced) syncedSince = Clock::now();
    synced = now;
    if (synced && Clock::now() - syncedSince >= std::chrono::seconds(5)) return true;
  }
  return false;
}

// The first regular file under dir other than the special folders' desktop.ini.
bool HasPlaceholder(const std::string& dir) {
  std::error_code ec;
  // The error_code form ends the walk without throwing when the folder does not exist yet or an
  // entry vanishes, and the result is then false.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() != "desktop.ini") return true;
  }
  return false;
}

int Stop(pid_t pid, double* ms) {
  // Timed from SIGTERM until the process is reaped; the result is the exit status, or -1 if a
  // signal ended the process.
  auto t0 = Clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *ms = Ms(Clock::now() - t0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The least a client does for one placeholder: list down to the first file
// and make a sparse file of its size.
double PlainFirstPlaceholder(testserver::Server& srv, const std::string& token, const std::string& dir) {
  auto http = httpx::NewClient();
  // The clock starts after the client is made, so only the requests, the parsing and the file
  // creation count.
  auto t0 = Clock::now();
  std::string path = "/home";
  // Descends at most 16 levels, each a GET of one folder's listing, and gives -1 when no file
  // turns up within that depth.
  for (int depth = 0; depth < 16; ++depth) {
    httpx::Request req;
    req.url = srv.ApiBase() + path;
    req.headers = {{"Authorization", "Bearer " + token}};
    auto res = http->Do(contextx::Background(), req);
    if (!res) return -1;
    auto body = (*res)->ReadAll(64 << 20);
    if (!body) return -1;
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so
    // the status and the first 200 bytes of the body are printed instead.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) {
      std::fprintf(stderr, "plain client: GET %s: %ld %s\n", path.c_str(), (*res)->Status(),
                   body->substr(0, 200).c_str());
      return -1;
    }
    std::string pick;
    const auto children = j.value("children", nlohmann::json::array());
    for (const auto& c : children) {
      if (c.value("type", "") == "file") {
        // ftruncate to the listed size makes a sparse file of that size, and the first file found
        // ends the walk.
        int fd = ::open((dir + "/" + c.value("name", "x")).c_str(), O_CREAT | O_WRONLY, 0644);
        ::ftruncate(fd, c.value("size", int64_t{0}));
        ::close(fd);
        return Ms(Clock::now() - t0);
      }
      // When this level holds no file, the first other child is followed; a listing with no
      // children ends with -1.
      if (pick.empty()) pick = c.value("name", "");
    }
    if (pick.empty()) return -1;
    path += "/" + pick;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t files = argc > 1 ? std::stoull(argv[1]) : 10000;
  int idle = argc > 2 ? std::stoi(argv[2]) : 60;
  // VANTRY_DESKTOP_BIN is a macro defined at build time that names the program under test.
  const std::string bin = VANTRY_DESKTOP_BIN;

  if (auto err = testserver::TrustProcessCa()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  testserver::Options so;
  so.log_requests = false;
  auto srv = testserver::Server::Start(so);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  auto& service = **srv;
  auto t0 = Clock::now();
  // One folder per 100 files, at least one: 10000 files give 100 folders, and 50 files give 1.
  if (auto err = service.Generate(files, std::max<uint64_t>(1, files / 100), 1024)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("account of %llu files in %llu folders ready in %.0f ms\n",
              static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(std::max<uint64_t>(1, files / 100)), Ms(Clock::now() - t0));

  // Only withAccount gets saved credentials; without runs the same program signed out, as the
  // baseline for memory, CPU and stop time.
  apptest::Home withAccount, without;
  auto tokens = service.IssueTokens(service.DefaultSub());
  config::Token t;
  t.AccessToken = tokens.access_token;
  t.RefreshToken = tokens.refresh_token;
  t.TokenType = "Bearer";
  t.Email = "bench@example.com";
  t.Domain = service.Domain();
  fs::create_directories(withAccount.data());
  // The token is saved before the program starts, so the account is there from its first moment.
  if (auto u = config::NewUsersDB(windowsx::NewFileStore(withAccount.data() + "/credentials.json"))
                   ->SaveToken(t);
      !u) {
    std::fprintf(stderr, "%s\n", u.error().Text().c_str());
    return 1;
  }

  // The plain client runs before either program starts, so it has the service to itself; its
  // sparse file goes under without.root().
  double plain = PlainFirstPlaceholder(service, tokens.access_token, without.root());

  const std::string errA = withAccount.root() + "/vantry.err", errB = without.root() + "/vantry.err";
  // The clock starts before spawning, so process start-up counts towards the first placeholder.
  auto start = Clock::now();
  pid_t a = Start(bin, withAccount, errA);
  pid_t b = Start(bin, without, errB);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return 1;
  }
  const std::string folder = withAccount.data() + "/" + service.DefaultSub();
  std::optional<double> first;
  auto limit = Clock::now() + std::chrono::seconds(180);
  // Polls every 5 ms for up to 180 s. An "Account added" line together with "Error starting
  // watcher" means no placeholder will come, so the wait ends early.
  while (Clock::now() < limit) {
    if (HasPlaceholder(folder)) {
      first = Ms(Clock::now() - start);
      break;
    }
    if (ReadAll(errA).find("\tAccount added\t") != std::string::npos &&
        ReadAll(errA).find("Error starting watcher") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double settled = -1;
  if (first) {
    // Idle means the first sync is over and nothing is queued.
    if (WaitSettled(errA, folder, files, std::chrono::seconds(900))) settled = Ms(Clock::now() - start) / 1000.0;
  } else {
    // Without a placeholder, the program must still have added the account before idle is
    // measured.
    WaitForText(errA, "\tAccount added\t", std::chrono::seconds(60));
  }
  // The signed-out program counts as idle once it logs that no account is signed in.
  WaitForText(errB, "No account signed in", std::chrono::seconds(60));

  double cpuA0 = CpuSeconds(a), cpuB0 = CpuSeconds(b);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  // CPU is the growth over the idle sleep: 0.6 s over 60 s prints 1.00% of one core.
  double cpuA = CpuSeconds(a) - cpuA0, cpuB = CpuSeconds(b) - cpuB0;
  // VmHWM is the peak resident size over the process's life and VmRSS the current one, both read
  // after the idle wait.
  double hwmA = StatusMiB(a, "VmHWM"), hwmB = StatusMiB(b, "VmHWM");
  double rssA = StatusMiB(a, "VmRSS"), rssB = StatusMiB(b, "VmRSS");
  double stopA = 0, stopB = 0;
  // The programs are stopped one after the other, so each stop time is its own.
  int rcA = Stop(a, &stopA), rcB = Stop(b, &stopB);

  if (first) {
    std::printf("first placeholder: %.0f ms after start (plain client: %.1f ms; ratio %.1f)\n", *first,
                plain, plain > 0 ? *first / plain : 0.0);
  } else {
    std::string why = "no placeholder within 180 s";
    std::string log = ReadAll(errA);
    // The watcher error in A's log, if there is one, becomes the reason printed.
    if (auto p = log.find("\tError starting watcher\t"); p != std::string::npos) {
      why = "the account session did not start: " + log.substr(p + 25, log.find('\n', p) - p - 25);
    }
    std::printf("first placeholder: none (%s; plain client: %.1f ms)\n", why.c_str(), plain);
  }
  if (first) {
    if (settled >= 0) {
      std::printf("settled (first sync done, %llu placeholders, status synchronised for 5 s) %.1f s after start\n",
                  static_cast<unsigned long long>(files), settled);
    } else {
      std::printf("NOT settled within 900 s: the idle figures below include sync work\n");
    }
  }
  std::printf("peak RSS: %.1f MiB (same program without an account: %.1f MiB; ratio %.2f)\n", hwmA,
              hwmB, hwmB > 0 ? hwmA / hwmB : 0.0);
  std::printf("RSS when idle: %.1f MiB (without an account: %.1f MiB; ratio %.2f)\n", rssA, rssB,
              rssB > 0 ? rssA / rssB : 0.0);
  std::printf("CPU while idle %d s: %.2f s = %.2f%% of one core (without an account: %.2f s)\n", idle,
              cpuA, 100.0 * cpuA / idle, cpuB);
  std::printf("stop on SIGTERM: %.0f ms, exit %d (without an account: %.0f ms, exit %d)\n", stopA, rcA,
              stopB, rcB);
  // The run fails unless both programs exited with status 0 on SIGTERM; the printed figures
  // themselves never fail it.
  return rcA == 0 && rcB == 0 ? 0 : 1;
}

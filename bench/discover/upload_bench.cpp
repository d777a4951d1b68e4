// N new files of S bytes written into the account's folder of a running
// session with the product's components, from the first write until the
// service holds them all; against curl uploading the same files with 20
// transfers at once in the same run. The session's fixed delays (events
// wait 2 s, a batch stays open 2 s, the decision queues wait 1 s) count.
//
//   discover_upload_bench [files=1000] [KiB=64]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "service_account.h"

namespace {

namespace fs = std::filesystem;
using namespace benchsession;
using namespace std::chrono_literals;

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Whether the service's folder holds `files` files of `size` bytes.
bool AllThere(testserver::Server& srv, const std::string& sub, const std::string& remote, size_t files,
              uint64_t size) {
  size_t n = 0;
  for (auto& e : srv.List(remote, sub)) n += !e.folder && e.size == size;
  return n == files;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 1000;
  const uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 64) << 10;
  ServiceAccount acc;
  if (!acc.Start("upload-bench@example.com")) return 1;
  testserver::Server& srv = *acc.srv;

  // The files' content, made before any clock starts.
  std::vector<std::string> contents(files);
  std::mt19937_64 rnd(7);
  for (auto& c : contents) {
    c.resize(size);
    for (auto& ch : c) ch = static_cast<char>(rnd());
  }

  Session session;
  if (auto err = session.Start(acc, user::Options{})) {
    std::fprintf(stderr, "session: %s\n", err.Text().c_str());
    return 1;
  }
  if (!WaitFor([&] { return acc.lines->Has("\tInitial sync done\t"); }, 300s)) {
    std::fprintf(stderr, "no initial sync\n%s", acc.lines->All().c_str());
    return 1;
  }
  const std::string local = acc.UserPath() + "/home/new";
  const auto t0 = Clock::now();
  fs::create_directories(local);
  for (size_t i = 0; i < files; ++i) {
    std::ofstream(local + "/f" + std::to_string(i) + ".bin", std::ios::binary) << contents[i];
  }
  const auto written = Clock::now() - t0;
  if (!WaitFor([&] { return AllThere(srv, acc.sub, "/home/new", files, size); }, 1800s)) {
    std::fprintf(stderr, "never all uploaded\n%s", acc.lines->All().c_str());
    return 1;
  }
  const auto synced = Clock::now() - t0;
  session.Stop();

  // Baseline: curl, 20 transfers at once, the same multipart body shape.
  const std::string staging = acc.home.path() + "/staging";
  fs::create_directories(staging);
  for (size_t i = 0; i < files; ++i) {
    std::ofstream(staging + "/f" + std::to_string(i) + ".bin", std::ios::binary) << contents[i];
  }
  if (srv.MakeFolder("/home/curl", acc.sub)) return 1;
  const std::string config = acc.home.path() + "/curl.conf";
  {
    std::ofstream c(config);
    const std::string base = srv.ApiBase() + "/home/curl/";
    for (size_t i = 0; i < files; ++i) {
      if (i) c << "next\n";
      const std::string name = "f" + std::to_string(i) + ".bin";
      c << "url = \"" << base << name << "\"\n"
        << "cacert = \"" << srv.CaCertPath() << "\"\n"
        << "header = \"Authorization: Bearer " << acc.token.AccessToken << "\"\n"
        << "header = \"Expect:\"\n"
        << "form = \"json={\\\"type\\\":\\\"file\\\",\\\"size\\\":" << size
        << ",\\\"modifiedAt\\\":\\\"2024-01-01T00:00:00Z\\\"}\"\n"
        << "form = \"file=@" << staging << "/" << name << ";type=application/octet-stream\"\n"
        << "output = \"/dev/null\"\n"
        << "fail\nsilent\nshow-error\n";
    }
  }
  const auto c0 = Clock::now();
  if (int rc = Run({"curl", "-sS", "--parallel", "--parallel-max", "20", "-K", config}); rc != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", rc);
    return 1;
  }
  const auto curl = Clock::now() - c0;
  if (!AllThere(srv, acc.sub, "/home/curl", files, size)) {
    std::fprintf(stderr, "curl did not upload everything\n");
    return 1;
  }

  std::printf("%zu new files of %llu KiB\n", files, static_cast<unsigned long long>(size >> 10));
  std::printf("  session: written in %.0f ms, all on the service after %.0f ms\n", Ms(written), Ms(synced));
  std::printf("  curl, 20 parallel uploads: %.0f ms\n", Ms(curl));
  // What no speed of the session's own work can go under: the new folder's
  // events wait 2 s in the event queue, their batch stays open 2 s, the
  // folder's creation and then each file's upload wait 1 s in their queues.
  const double fixedMs = 6000;
  std::printf("  fixed delays on this path: %.0f ms; session without them: %.0f ms, ratio curl/that %.2f\n", fixedMs,
              Ms(synced) - fixedMs, Ms(curl) / std::max(1.0, Ms(synced) - fixedMs));
  std::printf("  best ratio the fixed delays allow (session as fast as curl): %.2f\n",
              Ms(curl) / (fixedMs + Ms(curl)));
  std::printf("  ratio curl/session (throughput of the session against curl's): %.2f (target >= 0.5)\n",
              Ms(curl) / Ms(synced));
  return 0;
}

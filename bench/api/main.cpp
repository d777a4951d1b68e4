// Upload and download of one large file through the files API client,
// against the curl command moving the same bytes to and from the same
// service in the same run. Each round times both sides back to back, in
// alternating order; the figure is the median over the rounds of the
// throughput ratio (curl time / our time: 1.0 means as fast as curl), so
// that load from other processes hits both sides alike.
//
//   bench_api [MiB=512] [rounds=5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "testserver/testserver.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Spawns args[0], looked up on PATH, with args as its argv and waits for it. It returns the
// child's exit status, or -1 when the spawn failed or the child did not exit normally (for
// instance killed by a signal), so callers treat any nonzero result as failure.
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

}  // namespace

int main(int argc, char** argv) {
  // Sizes are given in MiB and shifted by 20 into bytes: the default 512 becomes 536870912 bytes.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const uint64_t size = mib << 20;

  auto srv = testserver::Server::Start();
  if (!srv) {
    std::fprintf(stderr, "service: %s\n", srv.error().Text().c_str());
    return 1;
  }
  // The CA path goes into this process's environment before api::New, and each curl inherits it
  // through environ; curl also gets the same path explicitly with --cacert.
  setenv("VANTRY_CA_BUNDLE", (*srv)->CaCertPath().c_str(), 1);
  // One access token serves both sides: curl sends it in the Authorization header, and the
  // client's token callback returns it.
  const std::string token = (*srv)->IssueTokens("").access_token;
  const std::string domain = (*srv)->Domain();
  const std::string base = "https://api." + domain + "/vantry/v1/files";

  // The process id in the name keeps concurrent runs from sharing a payload directory; the
  // directory is removed at the end.
  std::string dir = std::filesystem::temp_directory_path() / ("bench_api_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // A xorshift generator fills each 1 MiB buffer eight bytes at a time, so the payload is
    // pseudo-random and the same on every run.
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < size; done += buf.size()) {
      for (size_t i = 0; i < buf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
      }
      // size is a whole number of MiB, so every write is a full buffer; the min only caps a final
      // partial write.
      out.write(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), size - done)));
    }
  }

  // The token source ignores its arguments and hands back the same token and domain on every call.
  auto client = api::New([&](const contextx::Context&, bool) -> errx::Result<config::Token> {
    config::Token t;
    t.AccessToken = token;
    t.Domain = domain;
    return t;
  });
  contextx::Context ctx;
  const std::string auth = "Authorization: Bearer " + token;
  // Best times start at 1e9 s so that the first round's figures replace them through std::min.
  double curlUp = 1e9, apiUp = 1e9, curlDown = 1e9, apiDown = 1e9;
  std::string tag;

  std::vector<double> upRatios, downRatios;
  for (int r = 0; r < reps; ++r) {
    const std::string rs = std::to_string(r);
    // curl: the same multipart body shape, streamed from the file.
    auto curlUpload = [&]() -> double {
      auto t0 = Clock::now();
      // -f makes curl exit nonzero on an HTTP error status, which Run reports; the empty Expect:
      // header stops curl sending Expect: 100-continue and waiting for a reply before the body.
      int rc = Run({"curl", "-sS", "-f", "-o", "/dev/null", "--cacert", (*srv)->CaCertPath(), "-H", auth, "-H",
                    "Expect:", "-F",
                    "json={\"type\":\"file\",\"size\":" + std::to_string(size) +
                        ",\"modifiedAt\":\"2024-01-01T00:00:00Z\"}",
                    "-F", "file=@" + file + ";type=application/octet-stream", base + "/home/curl" + rs + ".bin"});
      if (rc != 0) {
        std::fprintf(stderr, "curl upload failed (%d)\n", rc);
        std::exit(1);
      }
      return Seconds(Clock::now() - t0);
    };
    auto apiUpload = [&]() -> double {
      // The file is opened before the clock starts, so only the upload itself is timed.
      auto f = api::OpenFile(file);
      auto t0 = Clock::now();
      auto up = client->UploadFile(ctx, "/home/api" + rs + ".bin", **f);
      if (!up) {
        std::fprintf(stderr, "api upload failed: %s\n", up.error().Text().c_str());
        std::exit(1);
      }
      double t = Seconds(Clock::now() - t0);
      // Only round 0's entity tag is kept, because /home/api0.bin is the file both downloads fetch
      // and the one checked against the service's stat at the end.
      if (r == 0) tag = *up;
      return t;
    };
    auto curlDownload = [&]() -> double {
      auto t0 = Clock::now();
      // In either order, round 0 runs both uploads before either download, so api0.bin exists by
      // the first download.
      int rc = Run({"curl", "-sS", "-f", "-o", "/dev/null", "--cacert", (*srv)->CaCertPath(), "-H", auth, "-H",
                    "Range: bytes=0-" + std::to_string(size), base + "/home/api0.bin?download=true"});
      if (rc != 0) {
        std::fprintf(stderr, "curl download failed (%d)\n", rc);
        std::exit(1);
      }
      return Seconds(Clock::now() - t0);
    };
    auto apiDownload = [&]() -> double {
      auto t0 = Clock::now();
      auto down = client->DownloadFile(ctx, "/home/api0.bin", 0, static_cast<int64_t>(size));
      if (!down) {
        std::fprintf(stderr, "api download failed: %s\n", down.error().Text().c_str());
        std::exit(1);
      }
      std::vector<char> buf(1 << 20);
      uint64_t got = 0;
      for (;;) {
        // Reads in 1 MiB pieces until Read returns 0; the bytes are counted and dropped, as curl's
        // go to /dev/null, and the loop and Close fall inside the timing.
        auto n = (*down)->Read(buf.data(), buf.size());
        if (!n) {
          std::fprintf(stderr, "api download read failed: %s\n", n.error().Text().c_str());
          std::exit(1);
        }
        if (*n == 0) break;
        got += *n;
      }
      (*down)->Close();
      if (got != size) {
        std::fprintf(stderr, "api download got %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(size));
        std::exit(1);
      }
      return Seconds(Clock::now() - t0);
    };
    double cu, au, cd, ad;
    // Even rounds time curl first and odd rounds the client first, so neither side always runs
    // second on a warmed service.
    if (r % 2 == 0) {
      cu = curlUpload();
      au = apiUpload();
      cd = curlDownload();
      ad = apiDownload();
    } else {
      au = apiUpload();
      cu = curlUpload();
      ad = apiDownload();
      cd = curlDownload();
    }
    // The best time of each side feeds the MiB/s figures; the ratios use each round's own pair.
    curlUp = std::min(curlUp, cu);
    apiUp = std::min(apiUp, au);
    curlDown = std::min(curlDown, cd);
    apiDown = std::min(apiDown, ad);
    // Each ratio is curl time over client time, so above 1 means the client was faster: curl 2.0 s
    // against a client 2.5 s gives 0.80.
    upRatios.push_back(cu / au);
    downRatios.push_back(cd / ad);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the middle element after sorting: with 5 rounds that is index 2, and with an even
    // count it is the upper of the two middle values.
    return v[v.size() / 2];
  };
  auto stored = (*srv)->Stat("/home/api0.bin");
  // A failed stat counts as a mismatch.
  bool tagOk = stored && stored->etag == tag;

  std::printf("file: %llu MiB, %d paired rounds, entity tag %s\n", static_cast<unsigned long long>(mib), reps,
              tagOk ? "matches the service" : "MISMATCH");
  // MiB divided by seconds gives MiB/s: 512 MiB in 4.0 s prints 128.0.
  std::printf("upload   best curl %.3f s (%.1f MiB/s)  best api %.3f s (%.1f MiB/s)  median ratio api/curl throughput %.2f (target >= 0.85)\n",
              curlUp, mib / curlUp, apiUp, mib / apiUp, median(upRatios));
  std::printf("download best curl %.3f s (%.1f MiB/s)  best api %.3f s (%.1f MiB/s)  median ratio api/curl throughput %.2f (target >= 0.90)\n",
              curlDown, mib / curlDown, apiDown, mib / apiDown, median(downRatios));
  std::filesystem::remove_all(dir);
  // The exit status reflects only the entity tag check; the ratios are printed beside their
  // targets but do not fail the run.
  return tagOk ? 0 : 1;
}

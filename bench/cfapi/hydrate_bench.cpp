// Hydrating a 512 MiB placeholder through the binding and the cloud-filter
// stand-in, with an in-memory provider handing the data over in 128 KiB
// transfers (as the on-demand download does), against raw pwrite of the same
// bytes in the same pieces into a sparse file of the same size.
//
// Usage: cfapi_hydrate_bench [MiB] (default 512). The files go to
// $VANTRY_BENCH_DIR, else $TMPDIR, else /tmp; they are removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "x/syncx/sync.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kChunk = 128 * 1024;

std::vector<uint8_t> g_content;
syncx::WaitGroup g_tasks;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "cfapi_hydrate_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// The provider: answers each fetch from memory on a task of its own.
cfapi::CfCallbackRegistration Provider() {
  cfapi::CfCallbackRegistration r;
  r.FetchData = [](const cfapi::CfCallbackInfo& i, const cfapi::CfCallbackParametersFetchData& p) {
    syncx::Go(g_tasks, [i, p] {
      cfapi::CfOperationInfo op{i.ConnectionKey, i.TransferKey, nullptr, nullptr, i.RequestKey};
      cfapi::CfOperationParametersTransferData td;
      int64_t end = p.RequiredFileOffset + p.RequiredLength;
      for (int64_t pos = p.RequiredFileOffset; pos < end; pos += kChunk) {
        int64_t n = std::min(kChunk, end - pos);
        cfapi::CfReportProviderProgress(i.ConnectionKey, i.TransferKey, p.RequiredLength,
                                        pos - p.RequiredFileOffset);
        td.Buffer = std::span<const uint8_t>(g_content.data() + pos, size_t(n));
        td.Offset = pos;
        td.Length = n;
        auto err = cfapi::CfExecuteTransferData(op, td);
        Check(!err, "transfer: " + err.Text());
      }
    });
  };
  return r;
}

double RawPwrite(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  Check(fd >= 0, "create " + path);
  Check(ftruncate(fd, size) == 0, "size " + path);
  auto t0 = Clock::now();
  for (int64_t pos = 0; pos < size; pos += kChunk) {
    int64_t n = std::min(kChunk, size - pos);
    Check(pwrite(fd, g_content.data() + pos, size_t(n), pos) == n, "pwrite");
  }
  double s = Seconds(t0);
  close(fd);
  unlink(path.c_str());
  return s;
}

double Hydrate(const std::string& root, const std::string& name, int64_t size) {
  std::vector<cfapi::CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = name;
  e[0].FsMetadata.FileSize = size;
  e[0].Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  auto r = cfapi::CfCreatePlaceholders(root, e, cfapi::CF_CREATE_FLAG_NONE);
  Check(!r.Err && e[0].Result == 0, "create placeholder: " + r.Err.Text());
  std::string path = root + "/" + name;
  auto t0 = Clock::now();
  cfapi::CfProtectedHandle h;
  auto hr = cfapi::CfOpenFileWithOplock(
      path, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
  Check(hr == 0, "open " + path);
  auto res = cfapi::CfHydratePlaceholder(h, 0, -1, cfapi::CF_HYDRATE_FLAG_NONE, false);
  Check(res.ok(), "hydrate: " + res.error().Text());
  h.Close();
  double s = Seconds(t0);
  g_tasks.Wait();
  auto fh = cfapi::OpenFileForCfGetPlaceholderInfo(path);
  Check(fh.ok(), "open for info");
  auto info = cfapi::CfGetPlaceholderInfo(*fh);
  Check(info.ok() && info->OnDiskDataSize == size, "placeholder not fully hydrated");
  fh->Close();
  unlink(path.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
  const int64_t size = mib << 20;
  const char* base = std::getenv("VANTRY_BENCH_DIR");
  if (!base) base = std::getenv("TMPDIR");
  std::string parent = base ? base : "/tmp";
  std::string why;
  if (!cfapi::standin::Supported(parent, &why)) {
    std::printf("cfapi hydration benchmark skipped: %s\n", why.c_str());
    return 0;
  }
  std::string dir = parent + "/cfapi-bench-" + std::to_string(getpid());
  std::string root = dir + "/root";
  std::filesystem::create_directories(root);

  g_content.resize(size_t(size));
  for (size_t i = 0; i < g_content.size(); ++i) g_content[i] = uint8_t(i * 131 + (i >> 12));

  cfapi::CfSyncRegistration reg;
  reg.ProviderName = "Torvanel";
  reg.ProviderVersion = "v1.0.0";
  Check(!cfapi::CfRegisterSyncRoot(root, reg, {}, cfapi::CF_REGISTER_FLAG_UPDATE), "register");
  auto key = cfapi::CfConnectSyncRoot(root, Provider(), nullptr, cfapi::CF_CONNECT_FLAG_NONE);
  Check(key.ok(), "connect");

  // Each round measures both sides back to back, alternating which goes
  // first, so that a pair shares the machine's weather (these machines are
  // shared and noisy); the ratio reported is the median of the rounds' ratios.
  const int rounds = 7;
  std::vector<double> raw, hyd, ratios;
  for (int i = 0; i < rounds; ++i) {
    double r = 0, h = 0;
    if (i % 2 == 0) r = RawPwrite(dir + "/raw.bin", size);
    h = Hydrate(root, "placeholder.bin", size);
    if (i % 2 == 1) r = RawPwrite(dir + "/raw.bin", size);
    raw.push_back(r);
    hyd.push_back(h);
    ratios.push_back(r / h);
    cfapi::standin::ClearProgressReports();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double medRaw = median(raw), medHyd = median(hyd), ratio = median(ratios);
  cfapi::CfDisconnectSyncRoot(*key);
  std::filesystem::remove_all(dir);

  double mibs = double(mib);
  std::printf("cfapi hydration, %lld MiB in %lld KiB transfers, median of %d rounds\n",
              static_cast<long long>(mib), static_cast<long long>(kChunk / 1024), rounds);
  std::printf("  raw pwrite            : %8.3f s  %8.1f MiB/s\n", medRaw, mibs / medRaw);
  std::printf("  stand-in hydration    : %8.3f s  %8.1f MiB/s\n", medHyd, mibs / medHyd);
  std::printf("  ratio hydration/pwrite: %8.2f (median of the rounds' ratios; target >= 0.80)\n",
              ratio);
  return 0;
}

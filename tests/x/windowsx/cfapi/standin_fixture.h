// The fixture of the cloud-filter stand-in tests: a registered and connected
// root in a fresh folder, and an in-memory provider that records every
// callback and answers fetches with data, an error, a cancellation or silence.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "x/syncx/clock.h"
#include "x/syncx/sync.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"

namespace cfapi::standin_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An in-memory provider: serves file contents by absolute path, or answers
// with an error, a cancellation or nothing at all, or with an error after
// its first chunk (Partial).
class Provider {
 public:
  enum class Mode { Serve, Error, Cancel, Silent, Partial };

  std::atomic<Mode> mode{Mode::Serve};
  // Whole 4 KiB blocks, as the platform takes them, but not a power of two.
  size_t chunk = 65536 + 4096;
  std::atomic<NTSTATUS> renameAnswer{kStatusSuccess};

  struct Fetch {
    std::string path;
    int64_t offset, length;
    CfTransferKey transferKey;
    CfConnectionKey key;
    Bytes identity;
    bool hasProcessInfo;
    uint32_t flags;
    uint32_t pid;  // of the program that asked
  };
  struct Rename {
    std::string source, target;
    uint32_t flags;
  };

  void Set(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> l(mu_);
    content_[path] = std::move(content);
  }

  CfCallbackRegistration Callbacks() {
    CfCallbackRegistration r;
    r.FetchData = [this](const CfCallbackInfo& i, const CfCallbackParametersFetchData& p) {
      std::string path = i.VolumeDosName + i.NormalizedPath;
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.fetches.push_back({path, p.RequiredFileOffset, p.RequiredLength, i.TransferKey,
                                  i.ConnectionKey, i.FileIdentity, i.ProcessInfo.has_value(),
                                  p.Flags, i.ProcessInfo ? i.ProcessInfo->ProcessId : 0});
        cv_.notify_all();
      }
      // Answer from a task of our own, as the session does.
      syncx::Go(wg_, [this, path, i, p] { Answer(path, i, p); });
    };
    r.CancelFetchData = [this](const CfCallbackInfo& i, const CfCallbackParametersCancel& p) {
      std::lock_guard<std::mutex> l(mu_);
      calls_.cancels.push_back(p);
      cv_.notify_all();
    };
    r.NotifyRename = [this](const CfCallbackInfo& i, const CfCallbackParametersNotifyRename& p) {
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.renames.push_back(
            {i.VolumeDosName + i.NormalizedPath, i.VolumeDosName + p.TargetPath, p.Flags});
        cv_.notify_all();
      }
      CfOperationInfo op{i.ConnectionKey, i.TransferKey, i.CorrelationVector, nullptr,
                         i.RequestKey};
      auto err = CfExecuteNotifyRename(op, {CF_OPERATION_ACK_RENAME_FLAG_NONE, renameAnswer});
      EXPECT_FALSE(err) << err.Text();
    };
    r.NotifyRenameCompletion = [this](const CfCallbackInfo& i,
                                      const CfCallbackParametersNotifyRenameCompletion& p) {
      std::lock_guard<std::mutex> l(mu_);
      calls_.completions.push_back(
          {i.VolumeDosName + p.SourcePath, i.VolumeDosName + i.NormalizedPath, p.Flags});
      cv_.notify_all();
    };
    return r;
  }

  struct Calls {
    std::vector<Fetch> fetches;
    std::vector<CfCallbackParametersCancel> cancels;
    std::vector<Rename> renames, completions;
  };

  // Waits (bounded) until `pred` holds over the recorded calls.
  template <class F>
  bool WaitUntil(F pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return pred(calls_); });
  }

  Calls Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void Drain() { wg_.Wait(); }

 private:
  void Answer(const std::string& path, const CfCallbackInfo& i,
              const CfCallbackParametersFetchData& p) {
    CfOperationInfo op{i.ConnectionKey, i.TransferKey, nullptr, nullptr, i.RequestKey};
    CfOperationParametersTransferData td;
    td.Offset = p.RequiredFileOffset;
    td.Length = p.RequiredLength;
    switch (mode.load()) {
      case Mode::Silent:
        return;
      case Mode::Error:
        td.CompletionStatus = kStatusUnsuccessful;
        EXPECT_FALSE(CfExecuteTransferData(op, td));
        return;
      case Mode::Cancel:
        td.CompletionStatus = kStatusCancelled;
        EXPECT_FALSE(CfExecuteTransferData(op, td));
        return;
      case Mode::Serve:
      case Mode::Partial:
        break;
    }
    std::string content;
    {
      std::lock_guard<std::mutex> l(mu_);
      content = content_[path];
    }
    int64_t end = p.RequiredFileOffset + p.RequiredLength;
    for (int64_t pos = p.RequiredFileOffset; pos < end;) {
      int64_t n = std::min<int64_t>(int64_t(chunk), end - pos);
      EXPECT_FALSE(CfReportProviderProgress(i.ConnectionKey, i.TransferKey, p.RequiredLength,
                                            pos - p.RequiredFileOffset));
      td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()) + pos,
                                           size_t(n));
      td.Offset = pos;
      td.Length = n;
      auto err = CfExecuteTransferData(op, td);
      ASSERT_FALSE(err) << err.Text();
      pos += n;
      if (mode.load() == Mode::Partial && pos < end) {
        td.CompletionStatus = kStatusUnsuccessful;
        td.Buffer = {};
        td.Offset = p.RequiredFileOffset;
        td.Length = p.RequiredLength;
        EXPECT_FALSE(CfExecuteTransferData(op, td));
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> content_;
  Calls calls_;
  syncx::WaitGroup wg_;
};

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VANTRY_CFAPI_TEST_DIR");
    std::string parent = base ? base : ::testing::TempDir();
    std::string why;
    if (!standin::Supported(parent, &why)) {
      GTEST_SKIP() << "the cloud-filter stand-in needs user xattrs, sparse files and hole "
                      "punching, which "
                   << parent << " lacks (" << why << "); set VANTRY_CFAPI_TEST_DIR to a "
                   << "directory on ext4, xfs, btrfs or tmpfs";
    }
    char tmpl[PATH_MAX];
    std::snprintf(tmpl, sizeof tmpl, "%s/cfapi-XXXXXX", parent.c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = fs::canonical(tmpl).string();
    root = dir + "/root";
    fs::create_directory(root);
    saved = standin::CurrentSettings();
    standin::ClearProgressReports();
    ASSERT_FALSE(Register(root));
    Connect();
  }

  void TearDown() override {
    if (connected) {
      EXPECT_FALSE(CfDisconnectSyncRoot(key));
    }
    provider.Drain();
    standin::Configure(saved);
    if (!dir.empty()) fs::remove_all(dir);
  }

  static errx::Error Register(const std::string& path) {
    CfSyncRegistration reg;
    reg.ProviderName = "Torvanel";
    reg.ProviderVersion = "v1.0.0";
    CfSyncPolicies pol;
    pol.Hydration.Primary = CF_HYDRATION_POLICY_FULL;
    pol.Population.Primary = CF_POPULATION_POLICY_ALWAYS_FULL;
    pol.InSync = CF_INSYNC_POLICY_TRACK_ALL;
    return CfRegisterSyncRoot(path, reg, pol, CF_REGISTER_FLAG_UPDATE);
  }

  void Connect() {
    auto k = CfConnectSyncRoot(
        root, provider.Callbacks(), nullptr,
        CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
    ASSERT_TRUE(k.ok()) << k.error().Text();
    key = *k;
    connected = true;
  }

  // Creates one placeholder under `base` and returns its absolute path.
  std::string Create(const std::string& name, int64_t size, bool directory = false,
                     uint32_t attrs = 0, const std::string& base = "") {
    std::vector<CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = name;
    e[0].FsMetadata.FileSize = size;
    e[0].FsMetadata.BasicInfo.FileAttributes = attrs | (directory ? kAttrDirectory : 0);
    e[0].FsMetadata.BasicInfo.LastWriteTime = modified;
    e[0].FsMetadata.BasicInfo.CreationTime = modified;
    e[0].FsMetadata.BasicInfo.LastAccessTime = modified;
    std::string id = "/home/" + name;
    e[0].FileIdentity.assign(id.begin(), id.end());
    e[0].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    auto r = CfCreatePlaceholders(base.empty() ? root : base, e, CF_CREATE_FLAG_NONE);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Processed, 1);
    EXPECT_EQ(e[0].Result, 0) << HexHResult(e[0].Result);
    return (base.empty() ? root : base) + "/" + name;
  }

  CfPlaceholderStandardInfo Info(const std::string& path) {
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (!h.ok()) return {};
    auto info = CfGetPlaceholderInfo(*h);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    return info.ok() ? *info : CfPlaceholderStandardInfo{};
  }

  errx::Error Hydrate(const std::string& path, int64_t offset = 0, int64_t length = -1) {
    CfProtectedHandle h;
    HRESULT hr =
        CfOpenFileWithOplock(path, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr != kHrOk) return CfOpenFileWithOplockHResultToError(hr);
    return CfHydratePlaceholder(h, offset, length, CF_HYDRATE_FLAG_NONE, false).error();
  }

  errx::Error Dehydrate(const std::string& path) {
    CfProtectedHandle h;
    HRESULT hr =
        CfOpenFileWithOplock(path, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr != kHrOk) return CfOpenFileWithOplockHResultToError(hr);
    return CfDehydratePlaceholder(h, 0, -1, CF_DEHYDRATE_FLAG_NONE, false).error();
  }

  std::string dir, root;
  Provider provider;
  CfConnectionKey key;
  bool connected = false;
  standin::Settings saved;
  Time modified = Time(std::chrono::seconds(1577836800));
};

// The state may take one block of its own (ext4 keeps extended attributes
// that do not fit in the inode in a separate block, counted in st_blocks).
constexpr int64_t kXattrBlock = 4096;

inline struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace cfapi::standin_test

// The binding over the Linux cloud-filter stand-in, on real files: placeholder
// state in extended attributes, hydration with an in-memory provider,
// dehydration, the exclusive open and renames.
#include "x/windowsx/cfapi/standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

namespace cfapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds n lowercase letters, each from (i * 7 + seed) % 26, so files made with different seeds
// hold different bytes at the same offsets and a misplaced chunk shows up in comparisons. For seed
// 1 the string starts "bipwd": 1, 8, 15, 22 and 29 % 26 = 3 map to b, i, p, w, d. Because 7 and 26
// share no factor, the pattern repeats only every 26 bytes.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return s;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream starts out failed
// and the result is an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An in-memory provider: serves file contents by absolute path, or answers
// with an error, a cancellation or nothing at all.
class Provider {
 public:
  // Serve answers each fetch with bytes from content_. Error and Cancel complete the whole
  // requested range with a failure status. Silent never answers, so the hydration waits until a
  // timeout, a late transfer or a disconnect ends it.
  enum class Mode { Serve, Error, Cancel, Silent };

  // Atomic because tests switch the mode while Answer tasks read it on other threads.
  std::atomic<Mode> mode{Mode::Serve};
  // At 65659 bytes, chunk boundaries fall off 4096-byte alignment. A 300000-byte file arrives as
  // four pieces of 65659 bytes and one of 37364.
  size_t chunk = 65536 + 123;  // deliberately unaligned pieces
  // Status that every NotifyRename acknowledgement carries. A failure status here makes
  // standin::Move leave the item where it is.
  NTSTATUS renameAnswer = STATUS_SUCCESS;

  // One entry per FetchData callback. path is the volume name joined to the normalized path, which
  // is also the key used by Set. hasProcessInfo records whether the connection flag for process
  // info took effect.
  struct Fetch {
    std::string path;
    int64_t offset, length;
    CfTransferKey transferKey;
    CfConnectionKey key;
    Bytes identity;
    bool hasProcessInfo;
  };
  // For renames, source is the current path and target is the requested one. For completions,
  // source comes from SourcePath and target is the item's normalized path, which is already its
  // new location.
  struct Rename {
    std::string source, target;
    uint32_t flags;
  };

  // Keys must match the absolute path FetchData builds for the item, i.e. the canonical path that
  // Create returns.
  void Set(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> l(mu_);
    content_[path] = std::move(content);
  }

  // Each handler captures this, so the provider must outlive the connection. TearDown disconnects
  // first and drains the answering tasks afterwards.
  CfCallbackRegistration Callbacks() {
    CfCallbackRegistration r;
    r.FetchData = [this](const CfCallbackInfo& i, const CfCallbackParametersFetchData& p) {
      // The connection asks for full file paths, so joining the volume name with the normalized
      // path gives the same absolute path that Create returned.
      std::string path = i.VolumeDosName + i.NormalizedPath;
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.fetches.push_back({path, p.RequiredFileOffset, p.RequiredLength, i.TransferKey,
                                  i.ConnectionKey, i.FileIdentity, i.ProcessInfo.has_value()});
        // Recording and notifying under mu_ means a WaitUntil predicate cannot miss a call it is
        // waiting for.
        cv_.notify_all();
      }
      // Answer from a task of our own, as the session does.
      syncx::Go(wg_, [this, path, i, p] { Answer(path, i, p); });
    };
    // Cancellations are only recorded. Nothing is sent back.
    r.CancelFetchData = [this](const CfCallbackInfo& i, const CfCallbackParametersCancel& p) {
      std::lock_guard<std::mutex> l(mu_);
      calls_.cancels.push_back(p);
      cv_.notify_all();
    };
    // The rename is recorded and then acknowledged synchronously with renameAnswer. A test can
    // therefore read the rename right after standin::Move returns.
    r.NotifyRename = [this](const CfCallbackInfo& i, const CfCallbackParametersNotifyRename& p) {
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_.renames.push_back(
            {i.VolumeDosName + i.NormalizedPath, i.VolumeDosName + p.TargetPath, p.Flags});
        cv_.notify_all();
      }
      // The acknowledgement reuses the callback's keys, correlation vector and request key, which
      // tie it to the pending rename.
      CfOperationInfo op{i.ConnectionKey, i.TransferKey, i.CorrelationVector, nullptr,
                         i.RequestKey};
      auto err = CfExecuteNotifyRename(op, {CF_OPERATION_ACK_RENAME_FLAG_NONE, renameAnswer});
      EXPECT_FALSE(err) << err.Text();
    };
    // The source comes from the parameters and the destination from the callback info, the reverse
    // of NotifyRename.
    r.NotifyRenameCompletion = [this](const CfCallbackInfo& i,
                                      const CfCallbackParametersNotifyRenameCompletion& p) {
      std::lock_guard<std::mutex> l(mu_);
      calls_.completions.push_back(
          {i.VolumeDosName + p.SourcePath, i.VolumeDosName + i.NormalizedPath, p.Flags});
      cv_.notify_all();
    };
    return r;
  }

  // Every callback is appended in arrival order and never cleared. Tests compare counts with a
  // count taken before the action under test.
  struct Calls {
    std::vector<Fetch> fetches;
    std::vector<CfCallbackParametersCancel> cancels;
    std::vector<Rename> renames, completions;
  };

  // Waits (bounded) until `pred` holds over the recorded calls.
  template <class F>
  bool WaitUntil(F pred) {
    // wait_for with a predicate returns false if pred is still false after 10 seconds, so a
    // missing callback fails an ASSERT instead of hanging the test.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return pred(calls_); });
  }

  // Returns a copy taken under the lock, so callers can inspect it without holding mu_.
  Calls Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Blocks until every Answer task started by FetchData has returned.
  void Drain() { wg_.Wait(); }

 private:
  // Unlike a rename acknowledgement, the operation carries no correlation vector. Offset and
  // Length first cover the whole required range, which is what the Error and Cancel answers
  // complete with their failure status.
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
        td.CompletionStatus = STATUS_UNSUCCESSFUL;
        // The transfer call itself must succeed. The failure travels in CompletionStatus to the
        // hydrating caller, which HydrationOutcomes checks.
        EXPECT_FALSE(CfExecuteTransferData(op, td));
        return;
      case Mode::Cancel:
        td.CompletionStatus = STATUS_CANCELLED;
        EXPECT_FALSE(CfExecuteTransferData(op, td));
        return;
      case Mode::Serve:
        break;
    }
    std::string content;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Copied under the lock so Set on another thread cannot change the string while it is being
      // sent.
      content = content_[path];
    }
    // Sends the range [offset, end) in chunk-sized pieces. Before each piece it reports progress,
    // with the total set to the required length and the completed count set to the bytes sent so
    // far. For 70000 with length 100000: a piece at 70000 of 65659 bytes after progress 0, then
    // one at 135659 of 34341 bytes after progress 65659.
    int64_t end = p.RequiredFileOffset + p.RequiredLength;
    for (int64_t pos = p.RequiredFileOffset; pos < end;) {
      int64_t n = std::min<int64_t>(int64_t(chunk), end - pos);
      EXPECT_FALSE(CfReportProviderProgress(i.ConnectionKey, i.TransferKey, p.RequiredLength,
                                            pos - p.RequiredFileOffset));
      // content is indexed by absolute file offset, so Set must hold the whole file rather than
      // only the requested range.
      td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()) + pos,
                                           size_t(n));
      td.Offset = pos;
      td.Length = n;
      auto err = CfExecuteTransferData(op, td);
      // ASSERT in a void function returns from Answer, so no further chunks are sent after the
      // first refused transfer.
      ASSERT_FALSE(err) << err.Text();
      pos += n;
    }
  }

  // mu_ guards content_ and calls_. cv_ is notified on every recorded callback.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> content_;
  Calls calls_;
  syncx::WaitGroup wg_;
};

// Each test gets its own temporary directory holding a registered and connected root. TearDown
// undoes the connection, the settings and the directory.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable picks a parent directory on a suitable filesystem. Without it, the
    // gtest temporary directory is used.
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
    // mkdtemp replaces the XXXXXX in tmpl in place. canonical then resolves symlinks, so paths
    // built from dir compare equal to the paths the callbacks report.
    std::snprintf(tmpl, sizeof tmpl, "%s/cfapi-XXXXXX", parent.c_str());
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = fs::canonical(tmpl).string();
    root = dir + "/root";
    fs::create_directory(root);
    // Saved so that TearDown can undo the fake clock and timeout that some tests Configure.
    saved = standin::CurrentSettings();
    // Progress reports accumulate across tests unless cleared here, and
    // ProgressKeepsARequestAliveAndIsRecorded counts them.
    standin::ClearProgressReports();
    // Registration must come first: ConnectionsAreOnePerRegisteredRoot shows that connecting to an
    // unregistered folder fails.
    ASSERT_FALSE(Register(root));
    Connect();
  }

  // Tests that disconnect themselves clear connected, so TearDown does not expect a second
  // disconnect to succeed.
  void TearDown() override {
    if (connected) {
      EXPECT_FALSE(CfDisconnectSyncRoot(key));
    }
    // Runs after the disconnect so no Answer task still uses the provider or the files when they
    // go away.
    provider.Drain();
    standin::Configure(saved);
    // dir stays empty when SetUp skipped before mkdtemp, and then there is nothing to remove.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // CF_REGISTER_FLAG_UPDATE lets the same root be registered again. RegistrationRules shows that
  // CF_REGISTER_FLAG_NONE is refused for a root that is already registered.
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

  // Both flags are checked by the hydration tests: fetches must carry process info and a full
  // path.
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
    // Each placeholder gets the identity "/home/" + name, is marked in sync, and has all three
    // times set to modified. The call must report one processed entry with a zero per-entry
    // result.
    std::vector<CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = name;
    e[0].FsMetadata.FileSize = size;
    e[0].FsMetadata.BasicInfo.FileAttributes = attrs | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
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

  // On failure this records the failure and returns a default-constructed info, so the calling
  // test can continue and report further mismatches.
  CfPlaceholderStandardInfo Info(const std::string& path) {
    auto h = OpenFileForCfGetPlaceholderInfo(path);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (!h.ok()) return {};
    auto info = CfGetPlaceholderInfo(*h);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    return info.ok() ? *info : CfPlaceholderStandardInfo{};
  }

  // The exclusive write open must succeed before hydrating. An open failure is turned into an
  // error by CfOpenFileWithOplockHResultToError. A length of -1 means up to the end of the file.
  errx::Error Hydrate(const std::string& path, int64_t offset = 0, int64_t length = -1) {
    CfProtectedHandle h;
    HRESULT hr =
        CfOpenFileWithOplock(path, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr != S_OK) return CfOpenFileWithOplockHResultToError(hr);
    return CfHydratePlaceholder(h, offset, length, CF_HYDRATE_FLAG_NONE, false).error();
  }

  // Dehydrates the whole file through the same exclusive write open that Hydrate uses.
  errx::Error Dehydrate(const std::string& path) {
    CfProtectedHandle h;
    HRESULT hr =
        CfOpenFileWithOplock(path, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr != S_OK) return CfOpenFileWithOplockHResultToError(hr);
    return CfDehydratePlaceholder(h, 0, -1, CF_DEHYDRATE_FLAG_NONE, false).error();
  }

  std::string dir, root;
  Provider provider;
  CfConnectionKey key;
  bool connected = false;
  standin::Settings saved;
  // Tests compare st_mtim.tv_sec with the same 1577836800 seconds to check that the remote time
  // was applied and then kept.
  Time modified = Time(std::chrono::seconds(1577836800));
};

// The state may take one block of its own (ext4 keeps extended attributes
// that do not fit in the inode in a separate block, counted in st_blocks).
constexpr int64_t kXattrBlock = 4096;

// Returns a zeroed stat after recording the failure when the path cannot be stat'ed.
struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

// ---- Placeholder state ----

TEST_F(StandIn, PlaceholdersKeepTheirStateAcrossARestart) {
  // The cases cover both pin attributes, a zero-length file, a non-ASCII name, a read-only file
  // and a read-only folder.
  struct Case {
    const char* name;
    int64_t size;
    bool dir;
    uint32_t attrs;
    CF_PIN_STATE pin;
  } cases[] = {
      {"pinned.bin", 1 << 20, false, FILE_ATTRIBUTE_PINNED, CF_PIN_STATE_PINNED},
      {"unpinned.bin", 5000, false, FILE_ATTRIBUTE_UNPINNED, CF_PIN_STATE_UNPINNED},
      {"plain.bin", 0, false, 0, CF_PIN_STATE_UNSPECIFIED},
      {"été 日本", 10, false, FILE_ATTRIBUTE_READONLY, CF_PIN_STATE_UNSPECIFIED},
      {"folder", 0, true, FILE_ATTRIBUTE_READONLY, CF_PIN_STATE_UNSPECIFIED},
  };
  for (auto& c : cases) Create(c.name, c.size, c.dir, c.attrs);
  // Round 0 checks state while the connection is live. Round 1 repeats the checks after a
  // disconnect, ResetForTesting and a reconnect, so everything checked there must have been read
  // back from the files themselves.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? " after restart" : ""));
      std::string p = root + "/" + c.name;
      auto st = Stat(p);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.dir);
      auto info = Info(p);
      // A freshly created placeholder holds no data, whatever its size.
      EXPECT_EQ(info.OnDiskDataSize, 0);
      EXPECT_EQ(info.PinState, c.pin);
      EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
      // The file id and the sync root id are the inode numbers.
      EXPECT_EQ(info.FileId, int64_t(st.st_ino));
      EXPECT_EQ(info.SyncRootFileId, int64_t(Stat(root).st_ino));
      std::string id = "/home/" + std::string(c.name);
      EXPECT_EQ(info.FileIdentity, Bytes(id.begin(), id.end()));
      {
        auto h = OpenFileForCfGetPlaceholderInfo(p);
        ASSERT_TRUE(h.ok());
        auto fi = GetFileInformationByHandle(*h);
        ASSERT_TRUE(fi.ok()) << fi.error().Text();
        EXPECT_EQ(fi->FileSize, c.dir ? 0 : c.size);  // all of it, on disk or not
        EXPECT_EQ(fi->FileIndex, uint64_t(st.st_ino));
        EXPECT_EQ(bool(fi->FileAttributes & FILE_ATTRIBUTE_DIRECTORY), c.dir);
        EXPECT_EQ(fi->FileAttributes & FILE_ATTRIBUTE_PINNED, c.attrs & FILE_ATTRIBUTE_PINNED);
        if (!c.dir) {
          EXPECT_EQ(fi->LastWriteTime, modified);
        }
      }
      auto attrs = standin::GetAttributes(p);
      ASSERT_TRUE(attrs.ok());
      // Data not on disk shows as recall-on-access, as on Windows.
      uint32_t want = c.attrs | (!c.dir && c.size > 0 ? FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS : 0);
      EXPECT_EQ(*attrs & ~FILE_ATTRIBUTE_DIRECTORY, want == 0 ? FILE_ATTRIBUTE_NORMAL : want);
      if (!c.dir) {
        // A dehydrated file is sparse at its full size, dated as the remote one.
        EXPECT_EQ(st.st_size, c.size);
        // Even the 1 MiB file allocates at most the one block that may hold its extended
        // attributes.
        EXPECT_LE(st.st_blocks * 512, kXattrBlock);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
      }
    }
    // What a new process sees: no connection, the state read from the files.
    CfDisconnectSyncRoot(key);
    standin::ResetForTesting();
    connected = false;
    Connect();
  }
}

// A file or folder that was never converted has no placeholder state: both queries and in-sync
// changes report ErrNotACloudFile. A missing path already fails at open with ErrNotExist.
TEST_F(StandIn, OrdinaryItemsAreNotCloudFiles) {
  std::string file = root + "/plain.txt", folder = root + "/plain";
  std::ofstream(file) << "data";
  fs::create_directory(folder);
  for (const auto& p : {file, folder}) {
    SCOPED_TRACE(p);
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_TRUE(h.ok());
    auto info = CfGetPlaceholderInfo(*h);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(ErrNotACloudFile()));
    EXPECT_EQ(info.error().Text(), "Not a cloud file");
    EXPECT_TRUE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE)
                    .Is(ErrNotACloudFile()));
  }
  auto missing = OpenFileForCfGetPlaceholderInfo(root + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(StandIn, ConvertUpdateInSyncAndPin) {
  std::string p = root + "/local.txt";
  std::ofstream(p) << "hello world";
  {
    CfProtectedHandle h;
    ASSERT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE, h), S_OK);
    // The string identity is stored as UTF-16 with a terminator. "/home/é.txt" has 11 UTF-16
    // units, so 12 × 2 = 24 bytes are expected.
    ASSERT_FALSE(CfConvertToPlaceholder(
        h, "/home/é.txt",
        CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE));
  }
  auto info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, 11);  // a converted file is all local
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  std::u16string id16 = u"/home/é.txt";
  ASSERT_EQ(info.FileIdentity.size(), (id16.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(info.FileIdentity.data(), id16.c_str(), info.FileIdentity.size()), 0);

  {
    CfProtectedHandle h;
    ASSERT_EQ(
        CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
        S_OK);
    // With no metadata, size and times stay as they are. The Bytes identity replaces the stored
    // one byte for byte, without UTF-16 conversion.
    ASSERT_FALSE(
        CfUpdatePlaceholders(h, nullptr, Bytes{'/', 'x'}, {}, CF_UPDATE_FLAG_CLEAR_IN_SYNC));
    EXPECT_EQ(CfGetPlaceholderInfo(h)->InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
    EXPECT_EQ(CfGetPlaceholderInfo(h)->FileIdentity, (Bytes{'/', 'x'}));
    ASSERT_FALSE(CfSetPinState(h, CF_PIN_STATE_UNPINNED, CF_SET_PIN_FLAG_NONE));
    ASSERT_FALSE(CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
  }
  info = Info(p);
  EXPECT_EQ(info.PinState, CF_PIN_STATE_UNPINNED);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  // No recall flag appears, because all 11 bytes are on disk.
  EXPECT_EQ(*standin::GetAttributes(p), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_UNPINNED);
  // Setting the pinned attribute pins, as on the platform.
  ASSERT_FALSE(standin::SetAttributes(p, FILE_ATTRIBUTE_PINNED));
  EXPECT_EQ(Info(p).PinState, CF_PIN_STATE_PINNED);

  // A program writing to the file takes it out of sync.
  std::ofstream(p, std::ios::app) << "!";
  info = Info(p);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
  // 12 is the 11 bytes of "hello world" plus the appended "!".
  EXPECT_EQ(info.OnDiskDataSize, 12);

  // New metadata resizes and redates the placeholder.
  CfFsMetadata md;
  // A smaller FileSize truncates the local data: the 12 bytes become "hell". MARK_IN_SYNC then
  // undoes the out-of-sync state the write caused.
  md.FileSize = 4;
  md.BasicInfo.LastWriteTime = modified;
  md.BasicInfo.LastAccessTime = modified;
  {
    CfProtectedHandle h;
    ASSERT_EQ(
        CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
        S_OK);
    ASSERT_FALSE(CfUpdatePlaceholders(h, &md, {}, {}, CF_UPDATE_FLAG_MARK_IN_SYNC));
  }
  EXPECT_EQ(ReadAll(p), "hell");
  EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
  info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, 4);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
}

TEST_F(StandIn, CreatePlaceholdersRefusesClashesEscapesAndStrangers) {
  Create("taken", 1);
  std::vector<CfPlaceholderCreateInfo> e(4);
  e[0].RelativeFileName = "taken";
  e[1].RelativeFileName = "../escape";
  e[2].RelativeFileName = "/abs";
  e[3].RelativeFileName = "fine";
  // Each entry is judged on its own. The call as a whole succeeds, counts all four entries as
  // processed, and reports failures in the per-entry Result fields.
  auto r = CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Processed, 4);
  EXPECT_EQ(e[0].Result, HRESULT(0x800700b7));  // already exists
  EXPECT_EQ(e[1].Result, HRESULT(0x8007007b));  // invalid name
  EXPECT_EQ(e[2].Result, HRESULT(0x8007007b));
  EXPECT_EQ(e[3].Result, 0);
  // The "../" name created nothing next to the root.
  EXPECT_FALSE(fs::exists(dir + "/escape"));
  EXPECT_TRUE(fs::exists(root + "/fine"));

  // A base folder that lies under no registered root fails the whole call through Err, not through
  // per-entry results.
  std::string outside = dir + "/outside";
  fs::create_directory(outside);
  std::vector<CfPlaceholderCreateInfo> one(1);
  one[0].RelativeFileName = "x";
  EXPECT_EQ(CfCreatePlaceholders(outside, one, CF_CREATE_FLAG_NONE).Err.Text(),
            "Error CfCreatePlaceHolders result 0x80070185");
}

// Whether a 4096-byte identity fits depends on the filesystem's extended-attribute limit. Either
// it is stored whole, or it is refused and no file is left. One byte more is refused in every
// case.
TEST_F(StandIn, IdentityThatDoesNotFitLeavesNothingBehind) {
  std::vector<CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = "big-identity";
  e[0].FsMetadata.FileSize = 10;
  e[0].FileIdentity.assign(4096, 'i');
  auto r = CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE);
  ASSERT_FALSE(r.Err);
  if (e[0].Result == 0) {
    EXPECT_EQ(Info(root + "/big-identity").FileIdentity.size(), 4096u);
  } else {
    EXPECT_EQ(e[0].Result, HRESULT(0x8007016c));  // metadata too large
    EXPECT_FALSE(fs::exists(root + "/big-identity"));
  }
  e[0].FileIdentity.assign(4097, 'i');
  ASSERT_FALSE(CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE).Err);
  EXPECT_EQ(e[0].Result, HRESULT(0x8007016c));
}

TEST_F(StandIn, RegistrationRules) {
  std::string other = dir + "/other", nested = root + "/nested";
  fs::create_directory(other);
  fs::create_directory(nested);
  CfSyncRegistration reg;
  EXPECT_FALSE(Register(root));  // again, as at every start
  // Without the update flag, registering a root that is already registered fails.
  EXPECT_EQ(CfRegisterSyncRoot(root, reg, {}, CF_REGISTER_FLAG_NONE).Text(),
            "Error CfRegisterSyncRoot result 0x800700b7");
  // A folder inside a registered root cannot become a root, and a folder that does not exist
  // cannot be registered.
  EXPECT_EQ(Register(nested).Text(), "Error CfRegisterSyncRoot result 0x8007017c");
  EXPECT_EQ(Register(dir + "/missing").Text(), "Error CfRegisterSyncRoot result 0x80070002");
  // Converting needs a registered root above the item.
  std::string stray = other + "/f";
  std::ofstream(stray) << "x";
  CfProtectedHandle h;
  ASSERT_EQ(CfOpenFileWithOplock(stray, CF_OPEN_FILE_FLAG_EXCLUSIVE, h), S_OK);
  EXPECT_EQ(CfConvertToPlaceholder(h, "/f", CF_CONVERT_FLAG_MARK_IN_SYNC).Text(),
            "Error CfConvertToPlaceholdert result 0x80070185");
  // The root is a placeholder folder itself.
  auto info = Info(root);
  // Querying the root itself shows that its own file id equals the sync root id.
  EXPECT_EQ(info.FileId, info.SyncRootFileId);
}

TEST_F(StandIn, ConnectionsAreOnePerRegisteredRoot) {
  // The root is already connected by SetUp, so a second connection is refused.
  EXPECT_EQ(CfConnectSyncRoot(root, {}, nullptr, CF_CONNECT_FLAG_NONE).error().Text(),
            "Error CfConnectSyncRoot result 0x8007017a");
  std::string other = dir + "/other";
  fs::create_directory(other);
  EXPECT_EQ(CfConnectSyncRoot(other, {}, nullptr, CF_CONNECT_FLAG_NONE).error().Text(),
            "Error CfConnectSyncRoot result 0x80070185");
  // A key that no connection handed out is refused.
  EXPECT_EQ(CfDisconnectSyncRoot({12345}).Text(), "Error CfDisconnectSyncRoot result 0x80070057");
}

// ---- Hydration ----

TEST_F(StandIn, HydrationOutcomes) {
  // Each case runs on a fresh 300000-byte placeholder with its own seed. The past-the-end case
  // asks for 250000 + 100000 = 350000, which is clipped to the size, so only 50000 bytes are
  // fetched and stored.
  const int64_t size = 300000;
  struct Case {
    const char* name;
    Provider::Mode mode;
    int64_t offset, length;
    const char* err;
    int64_t onDisk;
  } cases[] = {
      {"full", Provider::Mode::Serve, 0, -1, nullptr, size},
      {"range", Provider::Mode::Serve, 70000, 100000, nullptr, 100000},
      {"past the end", Provider::Mode::Serve, 250000, 100000, nullptr, 50000},
      {"error", Provider::Mode::Error, 0, -1, "Error CfHydratePlaceholder 0x80070184", 0},
      {"cancelled", Provider::Mode::Cancel, 0, -1, "Error CfHydratePlaceholder 0x8007018e", 0},
  };
  int seed = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Create(c.name, size, false, FILE_ATTRIBUTE_PINNED);
    std::string content = Pattern(size, ++seed);
    provider.Set(p, content);
    provider.mode = c.mode;
    // Fetches accumulate over the cases, so the count before this hydration is kept for
    // comparison.
    size_t before = provider.Seen().fetches.size();
    auto err = Hydrate(p, c.offset, c.length);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    auto fetches = provider.Seen().fetches;
    // Exactly one fetch per hydration, including in the error and cancel modes.
    ASSERT_EQ(fetches.size(), before + 1);
    auto& f = fetches.back();
    EXPECT_EQ(f.path, p);
    EXPECT_EQ(f.offset, c.offset);
    // The expected length is clipped to the file: -1 becomes the full 300000, 70000 + 100000 stays
    // at 100000, and 250000 + 100000 becomes 50000.
    EXPECT_EQ(f.length, std::min(c.offset + (c.length < 0 ? size : c.length), size) - c.offset);
    EXPECT_EQ(f.key, key);
    EXPECT_TRUE(f.hasProcessInfo);
    std::string id = "/home/" + std::string(c.name);
    EXPECT_EQ(f.identity, Bytes(id.begin(), id.end()));
    auto info = Info(p);
    EXPECT_EQ(info.OnDiskDataSize, c.onDisk);
    EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);  // hydrating is not a change
    // Writing fetched data leaves the remote modification time in place.
    EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
    if (!c.err) {
      std::string got = ReadAll(p);
      int64_t end = std::min(c.offset + (c.length < 0 ? size : c.length), size);
      EXPECT_EQ(got.substr(size_t(c.offset), size_t(end - c.offset)),
                content.substr(size_t(c.offset), size_t(end - c.offset)));
      // Already there: no second fetch.
      EXPECT_FALSE(Hydrate(p, c.offset, c.length));
      EXPECT_EQ(provider.Seen().fetches.size(), before + 1);
    }
  }
}

// The first hydration fetches 40000..60000. The full hydration that follows fetches only the two
// gaps around it, as two fetches of one request. The map ignores the order in which the gaps
// arrive.
TEST_F(StandIn, HydratingAroundPresentDataFetchesOnlyTheGaps) {
  const int64_t size = 100000;
  std::string p = Create("gaps.bin", size);
  std::string content = Pattern(size, 3);
  provider.Set(p, content);
  ASSERT_FALSE(Hydrate(p, 40000, 20000));
  ASSERT_FALSE(Hydrate(p));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 3u);
  std::map<int64_t, int64_t> asked;
  for (size_t i = 1; i < 3; ++i) asked[f[i].offset] = f[i].length;
  EXPECT_EQ(asked, (std::map<int64_t, int64_t>{{0, 40000}, {60000, 40000}}));
  EXPECT_EQ(f[1].transferKey, f[2].transferKey);  // one request, one key
  EXPECT_NE(f[0].transferKey, f[1].transferKey);  // a fresh key per request
  EXPECT_EQ(ReadAll(p), content);
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
}

// A length that reaches past the largest offset means "to the end": it must
// neither wrap around into an empty range (reported as done with nothing
// fetched) nor leave the data in place.
TEST_F(StandIn, HugeLengthsMeanToTheEnd) {
  const int64_t size = 100000;
  std::string p = Create("huge.bin", size, false, FILE_ATTRIBUTE_UNPINNED);
  std::string content = Pattern(size, 4);
  provider.Set(p, content);
  // Offset 1 plus INT64_MAX overflows int64. The expected single fetch of 99999 bytes shows the
  // length being treated as "to the end".
  ASSERT_FALSE(Hydrate(p, 1, INT64_MAX));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].offset, 1);
  EXPECT_EQ(f[0].length, size - 1);
  EXPECT_EQ(Info(p).OnDiskDataSize, size - 1);
  // Only byte 0 is still missing at this point.
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(ReadAll(p), content);

  CfProtectedHandle h;
  ASSERT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h), S_OK);
  // Dehydrating from 4096 to "the end" keeps the first 4096 bytes.
  ASSERT_FALSE(CfDehydratePlaceholder(h, 4096, INT64_MAX, CF_DEHYDRATE_FLAG_NONE, false).error());
  EXPECT_EQ(Info(p).OnDiskDataSize, 4096);
  // Restores all the data through the same handle before the next dehydration range is tested.
  ASSERT_FALSE(CfHydratePlaceholder(h, 0, -1, CF_HYDRATE_FLAG_NONE, false).error());
  // The dehydrate range given to the update drops everything from 8192 onward.
  ASSERT_FALSE(CfUpdatePlaceholders(h, nullptr, {}, {{8192, INT64_MAX}}, CF_UPDATE_FLAG_NONE));
  EXPECT_EQ(Info(p).OnDiskDataSize, 8192);
  // A negative offset in a dehydrate range is refused.
  EXPECT_EQ(CfUpdatePlaceholders(h, nullptr, {}, {{-1, 10}}, CF_UPDATE_FLAG_NONE).Text(),
            "Error CfUpdatePlaceHolder result 0x80070057");
}

TEST_F(StandIn, ProviderThatNeverAnswersTimesOutAndIsCancelled) {
  syncx::FakeClock clock;
  // The fake clock and a 60 s timeout let the test decide exactly when the silent provider's
  // request expires.
  standin::Configure({&clock, 60s});
  std::string p = Create("silent.bin", 5000);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 59 s is short of the 60 s timeout, so the timer is still pending. One more second makes it
  // fire.
  clock.Advance(59s);
  ASSERT_TRUE(clock.WaitForTimers(1));  // still waiting
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(err.Text(), "Error CfHydratePlaceholder 0x800701aa");
  // The platform cancels the fetch on the provider's side.
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  auto cancels = provider.Seen().cancels;
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT));
  EXPECT_EQ(cancels[0].FileOffset, 0);
  EXPECT_EQ(cancels[0].Length, 5000);
  // A late answer finds no request.
  auto f = provider.Seen().fetches.back();
  std::string data(5000, 'x');
  CfOperationParametersTransferData td;
  td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  td.Length = 5000;
  EXPECT_EQ(CfExecuteTransferData({f.key, f.transferKey, nullptr, nullptr, 0}, td).Text(),
            "Error CfExecuteTransferData 0x8007017c");
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
}

TEST_F(StandIn, ProgressKeepsARequestAliveAndIsRecorded) {
  syncx::FakeClock clock;
  standin::Configure({&clock, 60s});
  std::string p = Create("slow.bin", 10000);
  std::string content = Pattern(10000, 9);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto f = provider.Seen().fetches[0];
  // A progress report 40 s into the wait restarts the timeout. At 80 s after the fetch, only 40 s
  // have passed since the report, so the timer has not fired.
  clock.Advance(40s);
  ASSERT_FALSE(CfReportProviderProgress(f.key, f.transferKey, 10000, 0));
  clock.Advance(40s);  // 80 s after the fetch, 40 s after the report
  ASSERT_TRUE(clock.WaitForTimers(1));
  CfOperationParametersTransferData td;
  td.Buffer =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  td.Length = 10000;
  // The whole file is sent in one transfer answering the request. The request key is left at 0.
  ASSERT_FALSE(CfExecuteTransferData({f.key, f.transferKey, nullptr, nullptr, 0}, td));
  t.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(p), content);
  // The silent provider never reaches its own progress loop, so the manual report is the only one
  // recorded.
  auto reports = standin::ProgressReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, p);
  EXPECT_EQ(reports[0].total, 10000);
  EXPECT_EQ(reports[0].transferKey, f.transferKey);
}

TEST_F(StandIn, TransfersOutsideTheFileOrWithoutARequestAreRefused) {
  std::string p = Create("edge.bin", 1000);
  provider.mode = Provider::Mode::Silent;
  // The hydration must still succeed once the valid transfer below completes it.
  std::thread t([&] { EXPECT_FALSE(Hydrate(p)); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  auto f = provider.Seen().fetches[0];
  std::string data(2000, 'y');
  CfOperationParametersTransferData td;
  td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  td.Offset = 500;
  // 500 + 501 = 1001, which exceeds the 1000-byte file, so the transfer is refused.
  td.Length = 501;  // one byte past the end
  CfOperationInfo op{f.key, f.transferKey, nullptr, nullptr, 0};
  EXPECT_EQ(CfExecuteTransferData(op, td).Text(), "Error CfExecuteTransferData 0x8007017c");
  // The same transfer key under a connection key that no connection owns is refused as well.
  CfOperationInfo wrongRoot{{f.key.Internal + 1000}, f.transferKey, nullptr, nullptr, 0};
  td.Offset = 0;
  td.Length = 1000;
  EXPECT_EQ(CfExecuteTransferData(wrongRoot, td).Text(), "Error CfExecuteTransferData 0x8007017c");
  EXPECT_FALSE(CfExecuteTransferData(op, td));
  t.join();
  // Only the first 1000 bytes of the 2000-byte buffer belong to the file.
  EXPECT_EQ(ReadAll(p), data.substr(0, 1000));
}

TEST_F(StandIn, HydrationNeedsAConnectedProvider) {
  std::string p = Create("orphan.bin", 100);
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  // With no connection there is nobody to send a fetch to, so the hydration fails without waiting.
  EXPECT_EQ(Hydrate(p).Text(), "Error CfHydratePlaceholder 0x8007016a");
}

TEST_F(StandIn, DisconnectingEndsPendingHydrations) {
  std::string p = Create("pending.bin", 100);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  // The disconnect ends the hydration that is waiting on the silent provider, so the join below
  // returns with an error.
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  t.join();
  EXPECT_EQ(err.Text(), "Error CfHydratePlaceholder 0x8007016a");
}

TEST_F(StandIn, ManyHydrationsAtOnce) {
  // Eight 1 MiB files, each hydrated on its own thread through its own exclusive handle. Every
  // Answer task sends 16 full chunks plus a remainder, so chunks for different files interleave.
  const int n = 8;
  const int64_t size = 1 << 20;
  std::vector<std::string> paths, contents;
  for (int i = 0; i < n; ++i) {
    paths.push_back(Create("f" + std::to_string(i), size));
    contents.push_back(Pattern(size, i));
    provider.Set(paths.back(), contents.back());
  }
  std::vector<std::thread> ts;
  std::vector<errx::Error> errs(n);
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { errs[i] = Hydrate(paths[i]); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(ReadAll(paths[i]), contents[i]);
  }
}

// ---- Dehydration ----

TEST_F(StandIn, DehydrationFreesTheBlocksOfSyncedUnpinnedFiles) {
  const int64_t size = 1 << 20;
  std::string p = Create("big.bin", size, false, FILE_ATTRIBUTE_UNPINNED);
  provider.Set(p, Pattern(size, 5));
  ASSERT_FALSE(Hydrate(p));
  // After hydration at least the full size is allocated.
  EXPECT_GE(Stat(p).st_blocks * 512, size);
  EXPECT_EQ(*standin::GetAttributes(p), FILE_ATTRIBUTE_UNPINNED);
  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(*standin::GetAttributes(p),
            FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
  auto st = Stat(p);
  EXPECT_LE(st.st_blocks * 512, kXattrBlock);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  // The holes read back as zeros over the full size.
  EXPECT_EQ(ReadAll(p), std::string(size_t(size), '\0'));
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);

  // Data that is not in sync, or pinned, stays.
  ASSERT_FALSE(Hydrate(p));
  {
    // A query handle is enough to change the in-sync state.
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_FALSE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
  }
  EXPECT_EQ(Dehydrate(p).Text(), "ErrorCfDehydratePlaceholder 0x80070179");
  {
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_FALSE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
    ASSERT_FALSE(CfSetPinState(*h, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE));
  }
  EXPECT_EQ(Dehydrate(p).Text(), "ErrorCfDehydratePlaceholder 0x80070188");
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
}

// ---- Exclusive open ----

TEST_F(StandIn, ExclusiveOpenIsASharingViolationForOthers) {
  std::string file = Create("locked.bin", 10);
  std::string folder = Create("locked-dir", 0, true);
  const auto X = CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS;
  struct Case {
    std::string path;
    CF_OPEN_FILE_FLAGS first, second;
    HRESULT want;
  } cases[] = {
      {file, X, X, ERROR_SHARING_VIOLATION},
      {file, X, CF_OPEN_FILE_FLAG_NONE, ERROR_SHARING_VIOLATION},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, X, ERROR_SHARING_VIOLATION},
      {file, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, S_OK},
      {folder, CF_OPEN_FILE_FLAG_WRITE_ACCESS, CF_OPEN_FILE_FLAG_NONE, S_OK},
      {folder, CF_OPEN_FILE_FLAG_EXCLUSIVE, CF_OPEN_FILE_FLAG_WRITE_ACCESS,
       ERROR_SHARING_VIOLATION},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.first) + "/" + std::to_string(c.second));
    // a and b are fresh for each case and released when the iteration ends, so cases do not block
    // each other.
    CfProtectedHandle a, b;
    ASSERT_EQ(CfOpenFileWithOplock(c.path, c.first, a), S_OK);
    EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), c.want);
    if (c.want != S_OK) {
      // A sharing violation converts to ErrPermission.
      EXPECT_TRUE(CfOpenFileWithOplockHResultToError(c.want).Is(ErrPermission()));
      a.Close();  // closing the first lets the second in
      EXPECT_EQ(CfOpenFileWithOplock(c.path, c.second, b), S_OK);
    }
  }
  // A plain handle for queries does not count as sharing.
  CfProtectedHandle a;
  ASSERT_EQ(CfOpenFileWithOplock(file, X, a), S_OK);
  // Opened while the exclusive handle a is held.
  EXPECT_TRUE(OpenFileForCfGetPlaceholderInfo(file).ok());
  CfProtectedHandle none;
  // A missing path reports its HRESULT from the open.
  EXPECT_EQ(CfOpenFileWithOplock(root + "/missing", X, none), HRESULT(0x80070002));
}

// ---- Renames ----

TEST_F(StandIn, MovesInsideTheRootGoThroughTheRenameCallbacks) {
  std::string a = Create("a.txt", 5);
  std::string sub = Create("sub", 0, true);
  std::string b = sub + "/b.txt";
  // The rename callback is acknowledged before standin::Move returns, so it can be read at once.
  // The completion may come later, hence the WaitUntil.
  ASSERT_FALSE(standin::Move(a, b));
  ASSERT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(a));
  auto renames = provider.Seen().renames;
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].source, a);
  EXPECT_EQ(renames[0].target, b);
  EXPECT_EQ(renames[0].flags, uint32_t(CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE |
                                       CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE));
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 1; }));
  auto done = provider.Seen().completions;
  EXPECT_EQ(done[0].source, a);  // SourcePath
  EXPECT_EQ(done[0].target, b);  // NormalizedPath: where it is now
  // The placeholder keeps its state where it went.
  EXPECT_EQ(Info(b).FileIdentity, (Bytes{'/', 'h', 'o', 'm', 'e', '/', 'a', '.', 't', 'x', 't'}));

  // A folder moved out of the root: only the source is in scope.
  std::string out = dir + "/out";
  // The sub folder, which now holds b.txt, leaves the root.
  ASSERT_FALSE(standin::Move(sub, out));
  renames = provider.Seen().renames;
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].flags, uint32_t(CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY |
                                       CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE));
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.completions.size() == 2; }));
}

TEST_F(StandIn, RefusedMoveLeavesTheItemInPlace) {
  std::string a = Create("keep.txt", 5);
  provider.renameAnswer = STATUS_ACCESS_DENIED;
  // The provider's access-denied answer comes back from Move as ErrPermission. Neither a move nor
  // a completion callback follows.
  auto err = standin::Move(a, root + "/moved.txt");
  EXPECT_TRUE(err.Is(ErrPermission())) << err.Text();
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(root + "/moved.txt"));
  EXPECT_EQ(provider.Seen().renames.size(), 1u);
  EXPECT_EQ(provider.Seen().completions.size(), 0u);
  // A name the provider cannot be told (not UTF-8) is not moved either.
  EXPECT_TRUE(standin::Move(a, root + "/bad\xff").Is(ErrInvalidText()));
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(provider.Seen().renames.size(), 1u);
}

TEST_F(StandIn, OrdinaryItemsMoveWithoutCallbacks) {
  std::string a = root + "/new.txt";
  std::ofstream(a) << "x";
  ASSERT_FALSE(standin::Move(a, root + "/renamed.txt"));
  EXPECT_TRUE(fs::exists(root + "/renamed.txt"));
  EXPECT_TRUE(provider.Seen().renames.empty());
  // A missing source reports ErrNotExist.
  EXPECT_TRUE(standin::Move(root + "/absent", root + "/x").Is(ErrNotExist()));
  // A move never replaces what is at the target.
  std::string other = Create("other.txt", 3);
  // The move fails and both files stay as they were. No rename callback is made, so the existing
  // target is detected before the provider is asked.
  EXPECT_TRUE(standin::Move(other, root + "/renamed.txt"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(ReadAll(root + "/renamed.txt"), "x");
  EXPECT_TRUE(provider.Seen().renames.empty());
}

}  // namespace
}  // namespace cfapi

// Internals of the cloud-filter stand-in, shared by its parts (one file per
// facility: placeholders and state, fetching data, oplocks, renames, and the
// function table). Nothing outside the stand-in includes this header.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"
#include "x/syncx/event.h"
#include "x/syncx/sync.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/platform.h"
#include "x/windowsx/cfapi/ranges.h"
#include "x/windowsx/cfapi/results.h"
#include "x/windowsx/cfapi/standin.h"

namespace cfapi::standin::impl {

namespace P = cfapi::platform;
using P::DWORD;

// --- Result codes -----------------------------------------------------------

namespace R = cfapi::results;
inline constexpr HRESULT kE_HANDLE = R::FromWin32(R::kInvalidHandle);
inline constexpr HRESULT kE_FAIL = R::kE_FAIL;
inline constexpr HRESULT kE_NOTIMPL = R::kE_NOTIMPL;
inline constexpr HRESULT kFileNotFound = R::FromWin32(R::kFileNotFound);
inline constexpr HRESULT kPathNotFound = R::FromWin32(R::kPathNotFound);
inline constexpr HRESULT kAlreadyExists = R::FromWin32(R::kAlreadyExists);
inline constexpr HRESULT kInvalidName = R::FromWin32(R::kInvalidName);
inline constexpr HRESULT kNameTooLong = R::FromWin32(R::kFilenameExcedRange);
inline constexpr HRESULT kMoreData = R::FromWin32(R::kMoreData);
inline constexpr HRESULT kDiskFull = R::FromWin32(R::kDiskFull);
inline constexpr HRESULT kDirNotEmpty = R::FromWin32(R::kDirNotEmpty);
inline constexpr HRESULT kProviderNotRunning = R::FromWin32(R::kCloudFileProviderNotRunning);
inline constexpr HRESULT kMetadataCorrupt = R::FromWin32(R::kCloudFileMetadataCorrupt);
inline constexpr HRESULT kMetadataTooLarge = R::FromWin32(R::kCloudFileMetadataTooLarge);
inline constexpr HRESULT kNotInSync = R::FromWin32(R::kCloudFileNotInSync);
inline constexpr HRESULT kAlreadyConnected = R::FromWin32(R::kCloudFileAlreadyConnected);
inline constexpr HRESULT kNotSupported = R::FromWin32(R::kCloudFileNotSupported);
inline constexpr HRESULT kInvalidRequest = R::FromWin32(R::kCloudFileInvalidRequest);
inline constexpr HRESULT kUnsuccessful = R::FromWin32(R::kCloudFileUnsuccessful);
inline constexpr HRESULT kNotUnderSyncRoot = R::FromWin32(R::kCloudFileNotUnderSyncRoot);
inline constexpr HRESULT kInUse = R::FromWin32(R::kCloudFileInUse);
inline constexpr HRESULT kPinned = R::FromWin32(R::kCloudFilePinned);
inline constexpr HRESULT kRequestAborted = R::FromWin32(R::kCloudFileRequestAborted);
inline constexpr HRESULT kRequestCanceled = R::FromWin32(R::kCloudFileRequestCanceled);
inline constexpr HRESULT kRequestTimeout = R::FromWin32(R::kCloudFileRequestTimeout);
inline constexpr HRESULT kDehydrationDisallowed = R::FromWin32(R::kCloudFileDehydrationDisallowed);
inline constexpr HRESULT kOplockHandleClosed = R::FromWin32(R::kOplockHandleClosed);

inline constexpr size_t kMaxIdentity = 4096;
inline constexpr int64_t kTransferAlign = 4096;

// --- Handles and state --------------------------------------------------------

struct SHandle {
  static constexpr uint32_t kMagic = 0x43464831;
  uint32_t magic = kMagic;
  int fd = -1;
  bool pathOnly = false;  // O_PATH: xattrs go through /proc
  bool writable = false;  // fd is open for writing: the stand-in writes data through it
  // An exclusive opportunistic open of a file holds a write lease on fd.
  // Another program's open breaks it: the handle is then closed for every
  // later call, once no call is using it (uses).
  bool leased = false;
  std::atomic<bool> broken{false};
  std::atomic<int> uses{0};
};

// A call's use of a handle: valid, not broken by another program's open, and
// kept from being acknowledged as broken until the call ends.
class HandleUse {
 public:
  explicit HandleUse(P::HANDLE hh);
  ~HandleUse();
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  // kHrOk, the invalid-handle error, or ERROR_OPLOCK_HANDLE_CLOSED.
  HRESULT status() const { return status_; }
  SHandle* get() const { return h_; }

 private:
  SHandle* h_ = nullptr;
  HRESULT status_ = kHrOk;
};

// A descriptor of `h`'s file open for writing without opening the file anew
// (which would break the handle's own lease): a duplicate of the handle's
// own when it is writable, else a fresh one. -1 and errno on failure.
int WritableFd(const SHandle& h);

enum StateFlag : uint32_t {
  kAlwaysFull = 1,
  kNoOnDemandPopulation = 2,
};

struct State {
  bool placeholder = false;
  uint32_t pin = CF_PIN_STATE_UNSPECIFIED;
  uint32_t inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
  uint32_t attrs = 0;
  uint32_t flags = 0;
  int64_t lastDehydration = 0;  // FILETIME, 0: never
  // Size and modification time when the stand-in last wrote the state: a
  // difference means a program changed the file since.
  int64_t size = -1;
  int64_t mtimeNs = 0;
  RangeSet onDisk;
  // Where programs cannot be made to wait for missing data, a placeholder
  // file with data missing is made unreadable (mode 0): its own mode, or -1.
  int32_t lockedMode = -1;
};

HRESULT FromErrno(int e);

DWORD Win32FromErrno(int e);

SHandle* H(P::HANDLE h);

inline std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string FdPath(int fd);

ssize_t XGet(const SHandle& h, const char* name, std::string& out);

int XSet(const SHandle& h, const char* name, const void* v, size_t n);

int XRemove(const SHandle& h, const char* name);

bool PathHasXattr(const std::string& path, const char* name);

std::string Format(const State& s);

bool Parse(const std::string& text, State& s);

int64_t MtimeNs(const struct stat& st);

// Reads the state; for a file that a program changed behind the stand-in's
// back, answers as the platform would after that write: all data local and
// no longer in sync.
HRESULT LoadState(const SHandle& h, const struct stat& st, State& s, bool detectChanges = true);

// For a file whose size or modification time moved since the stand-in last
// wrote its state: all data local, no longer in sync.
void DetectChange(const struct stat& st, State& s);

// Reparse tags as listings show them. A placeholder carries the platform's
// cloud tag, with the state a listing tells (Windows keeps the bits under
// IO_REPARSE_TAG_CLOUD_MASK for the cloud tags' own, undocumented use; these
// are the stand-in's). Only the stand-in reads them back.
inline constexpr DWORD kCloudTag = 0x9000001A;  // IO_REPARSE_TAG_CLOUD
inline constexpr DWORD kCloudTagMask = 0x0000F000;
inline constexpr DWORD kCloudTagInSync = 0x1000;
inline constexpr DWORD kCloudTagPartial = 0x2000;
inline constexpr DWORD kCloudTagSyncRoot = 0x4000;
inline constexpr DWORD kSymlinkTag = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK

HRESULT StoreState(const SHandle& h, State& s);

HRESULT StoreIdentity(const SHandle& h, const void* id, size_t n);

std::string LoadIdentity(const SHandle& h);

// The end of [offset, offset+length) within a file of `size` bytes; a
// length of -1, or one that reaches past the end, means to the end (the sum
// is never formed, so a huge length cannot wrap around).
int64_t RangeEnd(int64_t offset, int64_t length, int64_t size);

using Gaps = std::vector<std::pair<int64_t, int64_t>>;

// The parts of [start, end) not on disk, widened to whole 4 KiB blocks (the
// last one ends at the end of the file), as the platform asks for them.
std::vector<std::pair<int64_t, int64_t>> AlignedGaps(const RangeSet& onDisk, int64_t start,
                                                     int64_t end, int64_t size);

// The attributes Windows would show for an item in this state.
uint32_t VisibleAttributes(const State& s, const struct stat& st);

uint32_t PinFromAttributes(uint32_t attrs);

uint32_t AttributesWithPin(uint32_t attrs, uint32_t pin);

timespec FiletimeToTimespec(int64_t ft);

bool Under(const std::string& path, const std::string& root);

std::string Parent(const std::string& p);

// The registered sync root holding `path` (or "" when none).
std::string RegisteredRootOf(std::string path);

std::string Canonical(const std::string& p);

// The absolute, canonical path of `p`, whose last element may not exist.
std::string CanonicalEntry(const std::string& p);

int64_t InodeOf(const std::string& path);

// --- Connections and requests ----------------------------------------------

struct Conn {
  int64_t key = 0;
  std::string root;
  int64_t rootInode = 0;
  uint32_t flags = 0;
  void* context = nullptr;
  std::map<uint32_t, P::CF_CALLBACK> callbacks;
  int inflight = 0;  // callbacks running (guarded by the filter's mutex)
  bool closed = false;

  P::CF_CALLBACK Callback(uint32_t type) const {
    auto it = callbacks.find(type);
    return it == callbacks.end() ? nullptr : it->second;
  }
};

// Aborted: every program waiting for the data gave up.
enum class Outcome { Pending, Done, Failed, Canceled, Disconnected, TimedOut, Aborted };

// One hydration (fetch) or rename waiting for its provider.
struct Request {
  bool rename = false;
  std::shared_ptr<Conn> conn;
  int64_t transferKey = 0;
  int64_t requestKey = 0;
  P::CORRELATION_VECTOR cv{};
  syncx::Event done;
  Outcome outcome = Outcome::Pending;  // guarded by the filter's mutex
  syncx::TimePoint lastActivity;
  // Fetch only. The descriptor the data go through, closed as soon as the
  // request ends (an open descriptor would keep the file from being opened
  // exclusively); wmu guards its writes against the closing.
  std::mutex wmu;
  int wfd = -1;
  std::string path;
  int64_t start = 0, end = 0, fileSize = 0;
  RangeSet covered;
  // The thread of the program whose access asked for the data (0: the
  // caller of the stand-in).
  pid_t requester = 0;
  // Rename only.
  NTSTATUS ackStatus = 0;

  void CloseWriter() {
    std::lock_guard<std::mutex> l(wmu);
    if (wfd >= 0) close(wfd);
    wfd = -1;
  }
  ~Request() { CloseWriter(); }
};

// --- Locks ------------------------------------------------------------------

// A fixed set of mutexes shared out by key: callers working on different
// items rarely wait for each other, and no lock is ever made or freed.
class Stripes {
 public:
  static constexpr size_t kCount = 64;
  static size_t Index(uint64_t key) {
    key ^= key >> 33;  // spread neighbouring inodes and hashes
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return size_t(key % kCount);
  }
  std::mutex& At(size_t i) { return mu_[i]; }

 private:
  std::array<std::mutex, kCount> mu_;
};

inline uint64_t ItemKey(const struct stat& st) {
  return uint64_t(st.st_ino) ^ (uint64_t(st.st_dev) << 40);
}

// --- Names --------------------------------------------------------------------

// The entries of recently used folders by their case-folded names, so that a
// new placeholder is checked against Windows' case-insensitive names without
// listing its folder each time. A folder is listed again when its
// modification time moved; one changed by another program within the same
// clock tick as the stand-in's own change can be missed.
class NameIndex {
 public:
  // The entry of `dir` that is the same entry as `name` for Windows.
  std::optional<std::string> Clash(const std::string& dir, const std::string& name);
  void Added(const std::string& dir, const std::string& name);
  void Forget(const std::string& dir, const std::string& name);

 private:
  struct Dir {
    std::string path;
    dev_t dev;
    ino_t ino;
    timespec mtime;
    std::unordered_map<std::string, std::string> byFold;
  };
  static constexpr size_t kMaxDirs = 4;  // per folder lock
  Dir* Fresh(const std::string& dir);
  std::list<Dir> dirs_;
};

// --- The filter -------------------------------------------------------------

class CloudFilter {
 public:
  static CloudFilter& Get() {
    static CloudFilter* f = new CloudFilter();  // lives as long as the process
    return *f;
  }

  void Configure(const Settings& s) {
    std::lock_guard<std::mutex> l(mu_);
    settings_ = s;
  }
  Settings Current() {
    std::lock_guard<std::mutex> l(mu_);
    return settings_;
  }

  // ---- Table entries ----

  // Placeholders and state (standin_state_posix.cpp).
  HRESULT Register(P::PCWSTR path, const P::CF_SYNC_REGISTRATION* reg,
                   const P::CF_SYNC_POLICIES* pol, uint32_t flags);
  HRESULT CreatePlaceholders(P::PCWSTR base, P::CF_PLACEHOLDER_CREATE_INFO* arr, DWORD count,
                             uint32_t flags, DWORD* processed);
  HRESULT Convert(P::HANDLE hh, P::LPCVOID id, DWORD idLen, uint32_t flags, P::USN* usn,
                  P::OVERLAPPED* ov);
  HRESULT Update(P::HANDLE hh, const P::CF_FS_METADATA* md, P::LPCVOID id, DWORD idLen,
                 const P::CF_FILE_RANGE* ranges, DWORD rangeCount, uint32_t flags, P::USN* usn,
                 P::OVERLAPPED* ov);
  HRESULT GetInfo(P::HANDLE hh, uint32_t infoClass, void* buf, DWORD len, DWORD* returned);
  HRESULT SetInSync(P::HANDLE hh, uint32_t state, uint32_t flags, P::USN* usn);
  HRESULT SetPin(P::HANDLE hh, uint32_t pin, uint32_t flags, P::OVERLAPPED* ov);
  HRESULT Dehydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags,
                    P::OVERLAPPED* ov);
  DWORD OpenForInfo(P::PCWSTR path, P::HANDLE* out);
  DWORD FileInformation(P::HANDLE hh, P::BY_HANDLE_FILE_INFORMATION* out);

  // Connections and data (standin_fetch_posix.cpp).
  HRESULT Connect(P::PCWSTR path, const P::CF_CALLBACK_REGISTRATION* table, P::LPCVOID context,
                  uint32_t flags, P::CF_CONNECTION_KEY* key);
  HRESULT Disconnect(P::CF_CONNECTION_KEY key);
  HRESULT Hydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags, P::OVERLAPPED* ov);
  HRESULT Execute(const P::CF_OPERATION_INFO* info, void* params);
  HRESULT ReportProgress(P::CF_CONNECTION_KEY key, int64_t transferKey, int64_t total,
                         int64_t completed);

  // Opportunistic opens and handles (standin_oplock_posix.cpp).
  HRESULT OpenWithOplock(P::PCWSTR path, uint32_t flags, P::HANDLE* out);
  void CloseHandle(P::HANDLE hh);
  // A lease of `fd` was broken by another open (from the lease thread).
  void LeaseBroken(int fd);
  // Gives up a broken handle's lease and file, keeping its number taken
  // until the handle is closed.
  void Acknowledge(SHandle& h);

  // ---- Control API ----

  errx::Error Move(const std::string& fromArg, const std::string& toArg);  // renames
  std::vector<ProgressReport> Progress() {
    std::lock_guard<std::mutex> l(mu_);
    return {progress_.begin(), progress_.end()};
  }
  void ClearProgress() {
    std::lock_guard<std::mutex> l(mu_);
    progress_.clear();
  }
  void Reset();
  errx::Result<uint32_t> GetAttributes(const std::string& path);
  errx::Error SetAttributes(const std::string& path, uint32_t attrs);

 private:
  CloudFilter() = default;

  static errx::Error SysError(const char* op, const std::string& path, int e) {
    std::string msg = std::string(op) + " " + path + ": " + std::strerror(e);
    if (e == ENOENT || e == ENOTDIR) return errx::Error::WithCause(ErrNotExist(), msg);
    if (e == EACCES || e == EPERM) return errx::Error::WithCause(ErrPermission(), msg);
    return errx::Error::New(msg);
  }
  static void Complete(P::OVERLAPPED* ov) {
    if (ov) ov->Internal = 0;  // kStatusSuccess: done before returning
  }

  // ---- State ----

  // Items being hydrated: their writes are the stand-in's own, not a
  // program's.
  bool Busy(const struct stat& st) {
    std::lock_guard<std::mutex> l(busyMu_);
    return busy_.count({st.st_dev, st.st_ino}) > 0;
  }
  void SetBusy(const struct stat& st, int d) {
    std::lock_guard<std::mutex> l(busyMu_);
    auto k = std::make_pair(st.st_dev, st.st_ino);
    if ((busy_[k] += d) <= 0) busy_.erase(k);
  }
  // The lock of an item's state: its read-modify-write happens under it.
  // An item that cannot be looked at gets some lock; its load fails anyway.
  std::unique_lock<std::mutex> LockState(const struct stat& st) {
    return std::unique_lock<std::mutex>(stateLocks_.At(Stripes::Index(ItemKey(st))));
  }
  std::unique_lock<std::mutex> LockState(const SHandle& h) {
    struct stat st;
    if (fstat(h.fd, &st) < 0) st = {};
    return LockState(st);
  }
  // With the item's state lock held: the file's status and its stand-in state; unless
  // told otherwise, an error for a file that is no placeholder.
  HRESULT Load(SHandle& h, struct stat& st, State& s, bool placeholderOnly = true) {
    if (fstat(h.fd, &st) < 0) return FromErrno(errno);
    if (HRESULT hr = LoadState(h, st, s, !Busy(st)); hr != kHrOk) return hr;
    return placeholderOnly && !s.placeholder ? kHrNotACloudFile : kHrOk;
  }
  // Frees the blocks of [b, e) and forgets them as on disk. Keeps mtime.
  HRESULT PunchLocked(SHandle& h, State& s, int64_t b, int64_t e);
  void SetTimes(SHandle& h, const P::FILE_BASIC_INFO& b);
  HRESULT CreateOne(const std::string& base, P::CF_PLACEHOLDER_CREATE_INFO& e);
  // The canonical form of a folder given to create placeholders in, and
  // whether it lies under a registered root; "" when it cannot be resolved.
  std::string PlaceholderBase(const std::string& given, bool& registered);
  // Whether the canonical `path` lies under a registered root. A root seen
  // before is checked alone (its mark read again) instead of climbing the
  // tree from `path`.
  bool UnderRegisteredRoot(const std::string& path);
  void RememberRoot(const std::string& root);
  HRESULT CreateEntry(const std::string& dir, const std::string& full, bool isDir,
                      const P::CF_PLACEHOLDER_CREATE_INFO& e, State& s);

  // ---- Requests and callbacks ----

  // The connection whose root holds `path` (mu_ held).
  std::shared_ptr<Conn> ConnFor(const std::string& path) {
    for (auto& [k, c] : conns_) {
      if (Under(path, c->root)) return c;
    }
    return nullptr;
  }
  std::shared_ptr<Request> FindLocked(const P::CF_OPERATION_INFO& info, bool rename);
  void FinishLocked(Request& r, Outcome o) {
    if (r.outcome != Outcome::Pending) return;
    r.outcome = o;
    requests_.erase(r.transferKey);
    r.done.Set();
  }
  HRESULT Transfer(const P::CF_OPERATION_INFO& info,
                   const decltype(P::CF_OPERATION_PARAMETERS_TRANSFER_DATA::TransferData)& p);
  // Waits for the request's end, or for the provider to fall silent for the
  // time-out. A time-out cancels the fetch on the provider's side.
  Outcome Wait(Request& r, const Settings& set);
  // Registers a fetch of `gaps` (writing through wfd, which the request
  // owns from here) and calls the fetch-data callback for each; null (and
  // hr) when no provider can be asked.
  std::shared_ptr<Request> StartFetch(const std::string& path, const struct stat& st,
                                      const State& s, const Gaps& gaps, int wfd,
                                      const std::string& identity, uint32_t flags, Settings& set,
                                      HRESULT& hr, pid_t requester = 0);
  // Records what a fetch brought (whatever its outcome) and ends it.
  void KeepFetched(SHandle& h, const struct stat& st, Request& req);
  static HRESULT FetchResult(Outcome out);
  // Calls one of the root's callbacks on a stand-in thread, with records that
  // live until the callback returns.
  void Dispatch(std::shared_ptr<Request> req, uint32_t type, const std::string& path,
                const struct stat& st, const std::string& identity,
                const P::CF_CALLBACK_PARAMETERS& params,
                std::shared_ptr<std::u16string> keepAlive = nullptr);
  static std::string FdPathOf(const char* link);
  // Of the process whose /proc folder is `proc`.
  static std::string CommandLine(const std::string& proc);
  static pid_t ProcessIdOf(const std::string& proc);
  // Ends a connection: its pending requests fail, and it waits until none of
  // its callbacks runs any more. mu_ held through `l`.
  void DropLocked(Conn& c, std::unique_lock<std::mutex>& l);

  std::mutex mu_;  // connections, requests, progress, settings
  std::condition_variable idle_;
  Settings settings_;
  std::map<int64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<int64_t, std::shared_ptr<Request>> requests_;
  std::deque<ProgressReport> progress_;
  int64_t nextKey_ = 0x5C0000001;
  std::atomic<int64_t> nextUsn_{1};
  // Read-modify-write of placeholder state, by item.
  Stripes stateLocks_;
  // Creation of entries in a folder, with the names index of the folders
  // sharing the lock, by the folder's path. Taken before an item's state lock.
  Stripes dirLocks_;
  std::array<NameIndex, Stripes::kCount> names_;
  // Registered roots this process has seen.
  std::shared_mutex rootsMu_;
  std::vector<std::string> roots_;
  std::mutex busyMu_;  // busy_
  std::map<std::pair<dev_t, ino_t>, int> busy_;
  syncx::WaitGroup threads_;
  // ---- Programs' access to missing data (standin_access_posix.cpp) ----

 public:
  struct Access;
  // How programs meet a placeholder's missing data here (decided once).
  OnAccessInfo AccessMode();
  // Opens a file for the stand-in's own use: never made to wait for data
  // (a descriptor the kernel raises no access event for), and open also when
  // the file is made unreadable. -1 and errno on failure.
  int QuietOpen(const std::string& path, int flags);
  // Makes programs wait for (or unable to read) the missing data of a
  // placeholder file, or no longer, as its state says (state lock held or not
  // needed).
  void UpdateGuard(const SHandle& h, const struct stat& st, State& s);
  // Guards every placeholder with missing data under a root (at connection:
  // what a new process must do).
  void GuardTree(const std::string& root);
  // Whether a program other than this handle has the file open.
  bool InUseByOthers(const SHandle& h);
  // The stand-in's own xattrs of a file made unreadable, which its owner may
  // not read or write either until it lets itself in.
  ssize_t LockedGet(const SHandle& h, const char* name, std::string& out);
  int LockedSet(const SHandle& h, const char* name, const void* v, size_t n);
  void ForgetMarks();  // what the end of the process does to them
  // The stand-in took or gave up a write lease on fd's file: while it holds
  // one, other opens bring no data (they wait for the lease to be given up,
  // and may find the data missing then).
  void LeaseHeld(int fd, bool held);

 private:
  Access& A();
  void ReadAccessEvents();
  // One fanotify event: a pre-content access (with its range, count -1 when
  // none), or an open when `opening`.
  void OnAccessEvent(int fd, pid_t tid, int64_t offset, int64_t count, bool opening);
  void RunAccessFetch(std::pair<dev_t, ino_t> key);
  std::atomic<Access*> access_{nullptr};

  // ---- Renames (standin_rename_posix.cpp) ----

  struct RenameObserver;
  // Starts seeing the renames other programs make under `root`; ForgetRoot
  // stops. WatchNewFolder adds a folder the stand-in just made.
  void ObserveRoot(const std::string& root);
  void ForgetRoot(const std::string& root);
  void WatchNewFolder(const std::string& dir);
  void ObserveRenames(RenameObserver& o);
  void RenameObserved(const std::string& from, const std::string& to);
  // A rename the stand-in makes itself, that the observer is not to report
  // (expect false: it did not happen after all).
  void ExpectMove(const std::string& from, const std::string& to, bool expect);
  // notify-rename: whether the provider allows it (also when it has no
  // handler); notify-rename-completion.
  bool AskRename(const std::shared_ptr<Conn>& conn, const std::string& from, const std::string& to,
                 const struct stat& st, const std::string& identity, const Settings& set);
  void CompleteRename(const std::shared_ptr<Conn>& conn, const std::string& from,
                      const std::string& to, const struct stat& st, const std::string& identity);
  std::atomic<RenameObserver*> observer_{nullptr};

  std::mutex leaseMu_;                        // leased_
  std::unordered_map<int, SHandle*> leased_;  // by descriptor
};

CloudFilter& CF();

}  // namespace cfapi::standin::impl

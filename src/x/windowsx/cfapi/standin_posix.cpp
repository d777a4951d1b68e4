// The cloud-filter stand-in (see standin.h). Compiled on every system but
// Windows, where the table comes from cldapi.dll instead.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "x/syncx/event.h"
#include "x/syncx/select.h"
#include "x/syncx/sync.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/platform.h"
#include "x/windowsx/cfapi/ranges.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin {

namespace P = cfapi::platform;
using P::DWORD;

namespace {

// --- Result codes -----------------------------------------------------------

constexpr HRESULT FromWin32(uint32_t e) { return HRESULT(0x80070000u | e); }
constexpr HRESULT kE_HANDLE = FromWin32(6);
constexpr HRESULT kE_FAIL = HRESULT(0x80004005);
constexpr HRESULT kE_NOTIMPL = HRESULT(0x80004001);
constexpr HRESULT kFileNotFound = FromWin32(2);
constexpr HRESULT kPathNotFound = FromWin32(3);
constexpr HRESULT kAlreadyExists = FromWin32(183);
constexpr HRESULT kInvalidName = FromWin32(123);
constexpr HRESULT kMoreData = FromWin32(234);
constexpr HRESULT kDiskFull = FromWin32(112);
constexpr HRESULT kDirNotEmpty = FromWin32(145);
constexpr HRESULT kProviderNotRunning = FromWin32(362);
constexpr HRESULT kMetadataTooLarge = FromWin32(364);
constexpr HRESULT kNotInSync = FromWin32(377);
constexpr HRESULT kAlreadyConnected = FromWin32(378);
constexpr HRESULT kNotSupported = FromWin32(379);
constexpr HRESULT kInvalidRequest = FromWin32(380);
constexpr HRESULT kUnsuccessful = FromWin32(388);
constexpr HRESULT kNotUnderSyncRoot = FromWin32(389);
constexpr HRESULT kPinned = FromWin32(392);
constexpr HRESULT kRequestCanceled = FromWin32(398);
constexpr HRESULT kRequestTimeout = FromWin32(426);

constexpr size_t kMaxIdentity = 4096;

HRESULT FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    case EEXIST:
      return kAlreadyExists;
    case ENOTEMPTY:
      return kDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case E2BIG:
    case ERANGE:
      return kMetadataTooLarge;
    case EINVAL:
    case ENAMETOOLONG:
      return E_INVALIDARG;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP:
      return kNotSupported;
    default:
      return kE_FAIL;
  }
}

DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ELOOP:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENAMETOOLONG:
    case EINVAL:
      return 87;
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

// --- Handles ----------------------------------------------------------------

struct SHandle {
  static constexpr uint32_t kMagic = 0x43464831;
  uint32_t magic = kMagic;
  int fd = -1;
  bool pathOnly = false;  // O_PATH: xattrs go through /proc
};

SHandle* H(P::HANDLE h) {
  auto* s = static_cast<SHandle*>(h);
  return (s && s->magic == SHandle::kMagic && s->fd >= 0) ? s : nullptr;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string FdPath(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(ProcPath(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return {};
  return std::string(buf, size_t(n));
}

ssize_t XGet(const SHandle& h, const char* name, std::string& out) {
  out.resize(8192);
  ssize_t n = h.pathOnly ? getxattr(ProcPath(h.fd).c_str(), name, out.data(), out.size())
                         : fgetxattr(h.fd, name, out.data(), out.size());
  out.resize(n < 0 ? 0 : size_t(n));
  return n;
}

int XSet(const SHandle& h, const char* name, const void* v, size_t n) {
  return h.pathOnly ? setxattr(ProcPath(h.fd).c_str(), name, v, n, 0)
                    : fsetxattr(h.fd, name, v, n, 0);
}

int XRemove(const SHandle& h, const char* name) {
  int r = h.pathOnly ? removexattr(ProcPath(h.fd).c_str(), name) : fremovexattr(h.fd, name);
  return (r < 0 && errno == ENODATA) ? 0 : r;
}

bool PathHasXattr(const std::string& path, const char* name) {
  return lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// --- Placeholder state ------------------------------------------------------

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
};

std::string Format(const State& s) {
  std::ostringstream o;
  o << "v1 pin=" << s.pin << " sync=" << s.inSync << " attrs=" << s.attrs << " flags=" << s.flags
    << " dehydrated=" << s.lastDehydration << " size=" << s.size << " mtime=" << s.mtimeNs
    << " ranges=";
  bool first = true;
  for (auto& [b, e] : s.onDisk.Ranges()) {
    if (!first) o << ',';
    first = false;
    o << b << '-' << e;
  }
  return o.str();
}

bool Parse(const std::string& text, State& s) {
  std::istringstream in(text);
  std::string tok;
  if (!(in >> tok) || tok != "v1") return false;
  s = State{};
  s.placeholder = true;
  while (in >> tok) {
    auto eq = tok.find('=');
    if (eq == std::string::npos) return false;
    std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
    try {
      if (k == "pin")
        s.pin = uint32_t(std::stoul(v));
      else if (k == "sync")
        s.inSync = uint32_t(std::stoul(v));
      else if (k == "attrs")
        s.attrs = uint32_t(std::stoul(v));
      else if (k == "flags")
        s.flags = uint32_t(std::stoul(v));
      else if (k == "dehydrated")
        s.lastDehydration = std::stoll(v);
      else if (k == "size")
        s.size = std::stoll(v);
      else if (k == "mtime")
        s.mtimeNs = std::stoll(v);
      else if (k == "ranges") {
        std::istringstream r(v);
        std::string part;
        while (std::getline(r, part, ',')) {
          auto dash = part.find('-');
          if (dash == std::string::npos) return false;
          s.onDisk.Add(std::stoll(part.substr(0, dash)), std::stoll(part.substr(dash + 1)));
        }
      }
    } catch (...) {
      return false;
    }
  }
  return true;
}

int64_t MtimeNs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads the state; for a file that a program changed behind the stand-in's
// back, answers as the platform would after that write: all data local and
// no longer in sync.
HRESULT LoadState(const SHandle& h, const struct stat& st, State& s, bool detectChanges = true) {
  std::string v;
  if (XGet(h, kStateXattr, v) < 0) {
    if (errno == ENODATA) {
      s = State{};
      return S_OK;
    }
    return FromErrno(errno);
  }
  if (!Parse(v, s)) return FromWin32(363);  // ERROR_CLOUD_FILE_METADATA_CORRUPT
  if (detectChanges && S_ISREG(st.st_mode) && s.size >= 0 &&
      (s.size != st.st_size || s.mtimeNs != MtimeNs(st))) {
    s.inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    s.onDisk = RangeSet{};
    s.onDisk.Add(0, st.st_size);
  }
  return S_OK;
}

// The file system's room for attributes is small (ext4: about 4 KiB per
// file, all names and values together).
HRESULT XattrError(int e) { return (e == ENOSPC || e == E2BIG) ? kMetadataTooLarge : FromErrno(e); }

HRESULT StoreState(const SHandle& h, State& s) {
  struct stat st;
  if (fstat(h.fd, &st) < 0) return FromErrno(errno);
  s.size = S_ISREG(st.st_mode) ? st.st_size : -1;
  s.mtimeNs = MtimeNs(st);
  if (S_ISREG(st.st_mode)) s.onDisk.ClipTo(st.st_size);
  std::string v = Format(s);
  if (XSet(h, kStateXattr, v.data(), v.size()) < 0) return XattrError(errno);
  return S_OK;
}

HRESULT StoreIdentity(const SHandle& h, const void* id, size_t n) {
  if (n > kMaxIdentity) return kMetadataTooLarge;
  int r = n == 0 ? XRemove(h, kIdentityXattr) : XSet(h, kIdentityXattr, id, n);
  return r < 0 ? XattrError(errno) : S_OK;
}

std::string LoadIdentity(const SHandle& h) {
  std::string v;
  XGet(h, kIdentityXattr, v);
  return v;
}

// The end of [offset, offset+length) within a file of `size` bytes; a
// length of -1, or one that reaches past the end, means to the end (the sum
// is never formed, so a huge length cannot wrap around).
int64_t RangeEnd(int64_t offset, int64_t length, int64_t size) {
  if (length < 0 || offset > size || length > size - offset) return size;
  return offset + length;
}

// The attributes Windows would show for an item in this state.
uint32_t VisibleAttributes(const State& s, const struct stat& st) {
  uint32_t a = s.placeholder
                   ? (s.attrs & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS))
                   : 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (s.placeholder && S_ISREG(st.st_mode) && s.onDisk.Total() < st.st_size) {
    a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  }
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

uint32_t PinFromAttributes(uint32_t attrs) {
  if (attrs & FILE_ATTRIBUTE_PINNED) return CF_PIN_STATE_PINNED;
  if (attrs & FILE_ATTRIBUTE_UNPINNED) return CF_PIN_STATE_UNPINNED;
  return CF_PIN_STATE_UNSPECIFIED;
}

uint32_t AttributesWithPin(uint32_t attrs, uint32_t pin) {
  attrs &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
  if (pin == CF_PIN_STATE_PINNED) attrs |= FILE_ATTRIBUTE_PINNED;
  if (pin == CF_PIN_STATE_UNPINNED) attrs |= FILE_ATTRIBUTE_UNPINNED;
  return attrs;
}

timespec FiletimeToTimespec(int64_t ft) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(FiletimeToTime(ft).time_since_epoch())
          .count();
  timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

bool Under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The registered sync root holding `path` (or "" when none).
std::string RegisteredRootOf(std::string path) {
  for (;;) {
    if (PathHasXattr(path, kSyncRootXattr)) return path;
    if (path == "/" || path.empty()) return {};
    path = Parent(path);
  }
}

std::string Canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

// The absolute, canonical path of `p`, whose last element may not exist.
std::string CanonicalEntry(const std::string& p) {
  if (p.empty()) return {};
  std::string trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string cdir = Canonical(dir);
  if (cdir.empty()) return {};
  if (name.empty() || name == "." || name == "..") return Canonical(trimmed);
  return cdir == "/" ? "/" + name : cdir + "/" + name;
}

int64_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_ino) : 0;
}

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

enum class Outcome { Pending, Done, Failed, Canceled, Disconnected, TimedOut };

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
  // Fetch only.
  int wfd = -1;
  std::string path;
  int64_t start = 0, end = 0, fileSize = 0;
  RangeSet covered;
  // Rename only.
  NTSTATUS ackStatus = 0;

  ~Request() {
    if (wfd >= 0) close(wfd);
  }
};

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

  HRESULT Register(P::PCWSTR path, const P::CF_SYNC_REGISTRATION* reg,
                   const P::CF_SYNC_POLICIES* pol, uint32_t flags) {
    if (!path || !reg || !pol || reg->StructSize != sizeof(P::CF_SYNC_REGISTRATION) ||
        pol->StructSize != sizeof(P::CF_SYNC_POLICIES)) {
      return E_INVALIDARG;
    }
    std::string root = Canonical(text::FromUTF16Z(path));
    if (root.empty()) return FromErrno(errno);
    struct stat st;
    if (stat(root.c_str(), &st) < 0) return FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return kPathNotFound;
    if (root != "/" && !RegisteredRootOf(Parent(root)).empty()) return kInvalidRequest;  // nested
    bool registered = PathHasXattr(root, kSyncRootXattr);
    if (registered && !(flags & CF_REGISTER_FLAG_UPDATE)) return kAlreadyExists;
    char guid[64];
    const auto& g = reg->ProviderId;
    std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    std::ostringstream o;
    o << "provider=" << text::FromUTF16Z(reg->ProviderName) << '\n'
      << "version=" << text::FromUTF16Z(reg->ProviderVersion) << '\n'
      << "id=" << guid << '\n'
      << "hydration=" << pol->Hydration.Primary << '/' << pol->Hydration.Modifier << '\n'
      << "population=" << pol->Population.Primary << '/' << pol->Population.Modifier << '\n'
      << "insync=" << pol->InSync << '\n'
      << "hardlink=" << pol->HardLink << '\n'
      << "management=" << pol->PlaceholderManagement << '\n';
    std::string v = o.str();
    if (lsetxattr(root.c_str(), kSyncRootXattr, v.data(), v.size(), 0) < 0) return FromErrno(errno);
    // The root itself is a placeholder folder.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    SHandle h;
    h.fd = fd;
    std::lock_guard<std::mutex> sl(stateMu_);
    State s;
    HRESULT hr = LoadState(h, st, s, !Busy(st));
    if (hr == S_OK) {
      if (!s.placeholder) {
        s.placeholder = true;
        s.attrs = FILE_ATTRIBUTE_DIRECTORY;
      }
      if (flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT) s.inSync = CF_IN_SYNC_STATE_IN_SYNC;
      hr = StoreState(h, s);
    }
    close(fd);
    return hr;
  }

  HRESULT Connect(P::PCWSTR path, const P::CF_CALLBACK_REGISTRATION* table, P::LPCVOID context,
                  uint32_t flags, P::CF_CONNECTION_KEY* key) {
    if (!path || !table || !key) return E_INVALIDARG;
    std::string root = Canonical(text::FromUTF16Z(path));
    if (root.empty()) return FromErrno(errno);
    if (!PathHasXattr(root, kSyncRootXattr)) return kNotUnderSyncRoot;
    auto c = std::make_shared<Conn>();
    c->root = root;
    c->rootInode = InodeOf(root);
    c->flags = flags;
    c->context = const_cast<void*>(context);
    for (int i = 0; i < 64 && table[i].Type != CF_CALLBACK_TYPE_NONE; ++i) {
      if (table[i].Callback) c->callbacks[table[i].Type] = table[i].Callback;
    }
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, other] : conns_) {
      if (other->root == root) return kAlreadyConnected;
    }
    c->key = nextKey_++;
    conns_[c->key] = c;
    key->Internal = c->key;
    return S_OK;
  }

  HRESULT Disconnect(P::CF_CONNECTION_KEY key) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = conns_.find(key.Internal);
    if (it == conns_.end()) return E_INVALIDARG;
    auto c = it->second;
    conns_.erase(it);
    DropLocked(*c, l);
    return S_OK;
  }

  HRESULT CreatePlaceholders(P::PCWSTR base, P::CF_PLACEHOLDER_CREATE_INFO* arr, DWORD count,
                             uint32_t flags, DWORD* processed) {
    if (processed) *processed = 0;
    if (!base || (count > 0 && !arr)) return E_INVALIDARG;
    std::string dir = Canonical(text::FromUTF16Z(base));
    if (dir.empty()) return FromErrno(errno);
    if (RegisteredRootOf(dir).empty()) return kNotUnderSyncRoot;
    for (DWORD i = 0; i < count; ++i) {
      auto& e = arr[i];
      e.Result = CreateOne(dir, e);
      if (e.Result == S_OK) e.CreateUsn = nextUsn_++;
      if (processed) *processed = i + 1;
      if (e.Result != S_OK && (flags & CF_CREATE_FLAG_STOP_ON_ERROR)) break;
    }
    return S_OK;
  }

  HRESULT Convert(P::HANDLE hh, P::LPCVOID id, DWORD idLen, uint32_t flags, P::USN* usn,
                  P::OVERLAPPED* ov) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (idLen > 0 && !id) return E_INVALIDARG;
    if (idLen > kMaxIdentity) return kMetadataTooLarge;
    if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !(flags & CF_CONVERT_FLAG_MARK_IN_SYNC)) {
      return E_INVALIDARG;
    }
    std::string path = FdPath(h->fd);
    if (RegisteredRootOf(path).empty()) return kNotUnderSyncRoot;
    std::lock_guard<std::mutex> sl(stateMu_);
    struct stat st;
    State s;
    if (HRESULT hr = Load(*h, st, s, false); hr != S_OK) return hr;
    if (!s.placeholder) {
      s = State{};
      s.placeholder = true;
      s.attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      if (S_ISREG(st.st_mode)) s.onDisk.Add(0, st.st_size);
    }
    s.inSync = (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) ? CF_IN_SYNC_STATE_IN_SYNC
                                                      : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    if (flags & CF_CONVERT_FLAG_ALWAYS_FULL) s.flags |= kAlwaysFull;
    if (HRESULT hr = StoreIdentity(*h, id, idLen); hr != S_OK) return hr;
    if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && S_ISREG(st.st_mode) && !(s.flags & kAlwaysFull)) {
      if (HRESULT hr = PunchLocked(*h, s, 0, st.st_size); hr != S_OK) return hr;
    }
    if (HRESULT hr = StoreState(*h, s); hr != S_OK) return hr;
    if (usn) *usn = nextUsn_++;
    Complete(ov);
    return S_OK;
  }

  HRESULT Update(P::HANDLE hh, const P::CF_FS_METADATA* md, P::LPCVOID id, DWORD idLen,
                 const P::CF_FILE_RANGE* ranges, DWORD rangeCount, uint32_t flags, P::USN* usn,
                 P::OVERLAPPED* ov) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if ((idLen > 0 && !id) || (rangeCount > 0 && !ranges)) return E_INVALIDARG;
    if (idLen > kMaxIdentity) return kMetadataTooLarge;
    std::lock_guard<std::mutex> sl(stateMu_);
    struct stat st;
    State s;
    if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    bool file = S_ISREG(st.st_mode);
    bool dehydrateAll = (flags & CF_UPDATE_FLAG_DEHYDRATE) && file;
    if ((dehydrateAll || rangeCount > 0) && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC) &&
        s.inSync != CF_IN_SYNC_STATE_IN_SYNC) {
      return kNotInSync;  // unsynchronised data is never thrown away
    }
    if (md) {
      if (file && md->FileSize != st.st_size) {
        if (md->FileSize < 0) return E_INVALIDARG;
        int wfd = open(ProcPath(h->fd).c_str(), O_WRONLY | O_CLOEXEC);
        if (wfd < 0) return FromErrno(errno);
        int r = ftruncate(wfd, md->FileSize);
        int err = errno;
        close(wfd);
        if (r < 0) return FromErrno(err);
        s.onDisk.ClipTo(md->FileSize);
      }
      uint32_t dirBit = s.attrs & FILE_ATTRIBUTE_DIRECTORY;
      s.attrs = (md->BasicInfo.FileAttributes & ~FILE_ATTRIBUTE_DIRECTORY) | dirBit;
      s.pin = PinFromAttributes(s.attrs) != CF_PIN_STATE_UNSPECIFIED ? PinFromAttributes(s.attrs)
                                                                     : s.pin;
      SetTimes(*h, md->BasicInfo);
    }
    if (flags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) {
      if (HRESULT hr = StoreIdentity(*h, nullptr, 0); hr != S_OK) return hr;
    } else if (idLen > 0) {
      if (HRESULT hr = StoreIdentity(*h, id, idLen); hr != S_OK) return hr;
    }
    if (flags & CF_UPDATE_FLAG_ALWAYS_FULL) s.flags |= kAlwaysFull;
    if (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION) s.flags |= kNoOnDemandPopulation;
    if (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION) s.flags &= ~kNoOnDemandPopulation;
    if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) s.inSync = CF_IN_SYNC_STATE_IN_SYNC;
    if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) s.inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    if (file && !(s.flags & kAlwaysFull)) {
      if (fstat(h->fd, &st) < 0) return FromErrno(errno);
      for (DWORD i = 0; i < rangeCount; ++i) {
        int64_t b = ranges[i].StartingOffset;
        if (b < 0) return E_INVALIDARG;
        if (HRESULT hr = PunchLocked(*h, s, b, RangeEnd(b, ranges[i].Length, st.st_size));
            hr != S_OK) {
          return hr;
        }
      }
      if (dehydrateAll) {
        if (HRESULT hr = PunchLocked(*h, s, 0, st.st_size); hr != S_OK) return hr;
      }
    }
    if (HRESULT hr = StoreState(*h, s); hr != S_OK) return hr;
    if (usn) *usn = nextUsn_++;
    Complete(ov);
    return S_OK;
  }

  HRESULT GetInfo(P::HANDLE hh, uint32_t infoClass, void* buf, DWORD len, DWORD* returned) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (!buf) return E_INVALIDARG;
    struct stat st;
    State s;
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    }
    std::string id = LoadIdentity(*h);
    std::string root = RegisteredRootOf(FdPath(h->fd));
    int64_t rootIno = root.empty() ? 0 : InodeOf(root);
    size_t fixed, idOff;
    if (infoClass == CF_PLACEHOLDER_INFO_STANDARD) {
      P::CF_PLACEHOLDER_STANDARD_INFO info{};
      fixed = sizeof info;
      idOff = offsetof(P::CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
      if (len < fixed) return kMoreData;
      int64_t onDisk = S_ISREG(st.st_mode) ? s.onDisk.Total() : 0;
      info.OnDiskDataSize = onDisk;
      bool inSync = s.inSync == CF_IN_SYNC_STATE_IN_SYNC;
      info.ValidatedDataSize = inSync ? onDisk : 0;
      info.ModifiedDataSize = inSync ? 0 : onDisk;
      info.PinState = s.pin;
      info.InSyncState = s.inSync;
      info.FileId = int64_t(st.st_ino);
      info.SyncRootFileId = rootIno;
      info.FileIdentityLength = P::ULONG(id.size());
      std::memcpy(buf, &info, idOff);
    } else if (infoClass == CF_PLACEHOLDER_INFO_BASIC) {
      P::CF_PLACEHOLDER_BASIC_INFO info{};
      fixed = sizeof info;
      idOff = offsetof(P::CF_PLACEHOLDER_BASIC_INFO, FileIdentity);
      if (len < fixed) return kMoreData;
      info.PinState = s.pin;
      info.InSyncState = s.inSync;
      info.FileId = int64_t(st.st_ino);
      info.SyncRootFileId = rootIno;
      info.FileIdentityLength = P::ULONG(id.size());
      std::memcpy(buf, &info, idOff);
    } else {
      return E_INVALIDARG;
    }
    size_t room = len - idOff;
    size_t n = std::min(room, id.size());
    std::memcpy(static_cast<char*>(buf) + idOff, id.data(), n);
    if (returned) *returned = DWORD(std::max(fixed, idOff + n));
    return n < id.size() ? kMoreData : S_OK;
  }

  HRESULT SetInSync(P::HANDLE hh, uint32_t state, uint32_t flags, P::USN* usn) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (state > CF_IN_SYNC_STATE_IN_SYNC) return E_INVALIDARG;
    std::lock_guard<std::mutex> sl(stateMu_);
    struct stat st;
    State s;
    if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    s.inSync = state;
    if (usn) *usn = nextUsn_++;
    return StoreState(*h, s);
  }

  HRESULT SetPin(P::HANDLE hh, uint32_t pin, uint32_t flags, P::OVERLAPPED* ov) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (pin > CF_PIN_STATE_INHERIT) return E_INVALIDARG;
    if (flags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY)) return kE_NOTIMPL;
    std::lock_guard<std::mutex> sl(stateMu_);
    struct stat st;
    State s;
    if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    s.pin = pin;
    s.attrs = AttributesWithPin(s.attrs, pin);
    HRESULT hr = StoreState(*h, s);
    if (hr == S_OK) Complete(ov);
    return hr;
  }

  HRESULT Dehydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags,
                    P::OVERLAPPED* ov) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (offset < 0 || length < -1) return E_INVALIDARG;
    std::lock_guard<std::mutex> sl(stateMu_);
    struct stat st;
    State s;
    if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    if (!S_ISREG(st.st_mode)) return E_INVALIDARG;
    if (s.flags & kAlwaysFull) return kNotSupported;
    if (s.pin == CF_PIN_STATE_PINNED) return kPinned;
    if (s.inSync != CF_IN_SYNC_STATE_IN_SYNC) return kNotInSync;
    int64_t end = RangeEnd(offset, length, st.st_size);
    if (HRESULT hr = PunchLocked(*h, s, offset, end); hr != S_OK) return hr;
    s.lastDehydration = TimeToFiletime(std::chrono::system_clock::now());
    HRESULT hr = StoreState(*h, s);
    if (hr == S_OK) Complete(ov);
    return hr;
  }

  HRESULT Hydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags, P::OVERLAPPED* ov) {
    SHandle* h = H(hh);
    if (!h) return kE_HANDLE;
    if (offset < 0 || length < -1) return E_INVALIDARG;
    struct stat st;
    State s;
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      if (HRESULT hr = Load(*h, st, s); hr != S_OK) return hr;
    }
    if (!S_ISREG(st.st_mode)) {
      Complete(ov);
      return S_OK;
    }
    int64_t end = RangeEnd(offset, length, st.st_size);
    auto gaps = s.onDisk.Missing(offset, end);
    if (gaps.empty()) {
      Complete(ov);
      return S_OK;
    }

    std::string path = FdPath(h->fd);
    if (!text::ToUTF16(path).ok()) return kInvalidName;  // the provider could not be told
    auto req = std::make_shared<Request>();
    req->path = path;
    req->start = gaps.front().first;
    req->end = gaps.back().second;
    req->fileSize = st.st_size;
    req->covered = s.onDisk;
    req->wfd = open(ProcPath(h->fd).c_str(), O_WRONLY | O_CLOEXEC);
    if (req->wfd < 0) return FromErrno(errno);
    std::string identity = LoadIdentity(*h);
    Settings set;
    {
      std::lock_guard<std::mutex> l(mu_);
      set = settings_;
      req->conn = ConnFor(path);
      if (!req->conn || !req->conn->Callback(CF_CALLBACK_TYPE_FETCH_DATA))
        return kProviderNotRunning;
      req->transferKey = nextKey_++;
      req->requestKey = nextKey_++;
      req->lastActivity = set.clock->Now();
      requests_[req->transferKey] = req;
    }
    SetBusy(st, +1);
    for (auto [b, e] : gaps) {
      P::CF_CALLBACK_PARAMETERS params{};
      params.ParamSize = sizeof params;
      params.FetchData.Flags = CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION;
      params.FetchData.RequiredFileOffset = b;
      params.FetchData.RequiredLength = e - b;
      params.FetchData.OptionalFileOffset = b;
      params.FetchData.OptionalLength = e - b;
      params.FetchData.LastDehydrationTime = s.lastDehydration;
      params.FetchData.LastDehydrationReason =
          s.lastDehydration ? uint32_t(CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL) : 0u;
      Dispatch(req, CF_CALLBACK_TYPE_FETCH_DATA, path, st, identity, params);
    }
    Outcome out = Wait(*req, set);
    // Keep what arrived, whatever the outcome: it is the provider's data.
    // Hydration leaves the modification time as it was.
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      State now;
      struct stat st2;
      if (fstat(h->fd, &st2) == 0 && LoadState(*h, st2, now, false) == S_OK && now.placeholder) {
        {
          std::lock_guard<std::mutex> l(mu_);
          for (auto& [b, e] : req->covered.Ranges()) now.onDisk.Add(b, e);
        }
        if (now.size >= 0 && st2.st_size == now.size) {
          timespec ts[2];
          ts[0].tv_sec = 0;
          ts[0].tv_nsec = UTIME_OMIT;
          ts[1].tv_sec = now.mtimeNs / 1000000000;
          ts[1].tv_nsec = now.mtimeNs % 1000000000;
          futimens(req->wfd, ts);
        }
        StoreState(*h, now);
      }
      SetBusyLocked(st, -1);
    }
    switch (out) {
      case Outcome::Done:
        Complete(ov);
        return S_OK;
      case Outcome::Canceled:
        return kRequestCanceled;
      case Outcome::Disconnected:
        return kProviderNotRunning;
      case Outcome::TimedOut:
        return kRequestTimeout;
      default:
        return kUnsuccessful;
    }
  }

  HRESULT OpenWithOplock(P::PCWSTR path, uint32_t flags, P::HANDLE* out) {
    if (!path || !out) return E_INVALIDARG;
    std::string p = text::FromUTF16Z(path);
    int mode = (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) ? O_RDWR : O_RDONLY;
    int fd = open(p.c_str(), mode | O_CLOEXEC);
    if (fd < 0 && errno == EISDIR) fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    // Exclusive is share-none; the others share with each other but not
    // with an exclusive holder.
    int op = (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) ? LOCK_EX : LOCK_SH;
    if (flock(fd, op | LOCK_NB) < 0) {
      int e = errno;
      close(fd);
      return e == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : FromErrno(e);
    }
    auto* h = new SHandle;
    h->fd = fd;
    *out = h;
    return S_OK;
  }

  DWORD OpenForInfo(P::PCWSTR path, P::HANDLE* out) {
    if (!path || !out) return 87;
    std::string p = text::FromUTF16Z(path);
    bool pathOnly = false;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) {
      // Asking only to synchronise needs no read access on Windows.
      fd = open(p.c_str(), O_PATH | O_CLOEXEC);
      pathOnly = true;
    }
    if (fd < 0) return Win32FromErrno(errno);
    auto* h = new SHandle;
    h->fd = fd;
    h->pathOnly = pathOnly;
    *out = h;
    return 0;
  }

  DWORD FileInformation(P::HANDLE hh, P::BY_HANDLE_FILE_INFORMATION* out) {
    SHandle* h = H(hh);
    if (!h) return 6;  // ERROR_INVALID_HANDLE
    if (!out) return 87;
    struct stat st;
    if (fstat(h->fd, &st) < 0) return Win32FromErrno(errno);
    State s;
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      if (LoadState(*h, st, s, !Busy(st)) != S_OK) s = State{};
    }
    uint32_t a = VisibleAttributes(s, st);
    auto ft = [](const timespec& ts) {
      auto t = Time(std::chrono::duration_cast<Time::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      uint64_t v = uint64_t(TimeToFiletime(t));
      return P::FILETIME{uint32_t(v), uint32_t(v >> 32)};
    };
    *out = {};
    out->dwFileAttributes = a;
    out->ftCreationTime = ft(st.st_mtim);  // Linux keeps no portable birth time here
    out->ftLastAccessTime = ft(st.st_atim);
    out->ftLastWriteTime = ft(st.st_mtim);
    out->dwVolumeSerialNumber = DWORD(st.st_dev);
    uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    out->nFileSizeHigh = DWORD(size >> 32);
    out->nFileSizeLow = DWORD(size);
    out->nNumberOfLinks = DWORD(st.st_nlink);
    out->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    out->nFileIndexLow = DWORD(st.st_ino);
    return 0;
  }

  void CloseHandle(P::HANDLE hh) {
    SHandle* h = H(hh);
    if (!h) return;
    close(h->fd);
    h->fd = -1;
    h->magic = 0;
    delete h;
  }

  HRESULT Execute(const P::CF_OPERATION_INFO* info, void* params) {
    if (!info || !params || info->StructSize < sizeof(P::CF_OPERATION_INFO)) return E_INVALIDARG;
    auto paramSize = static_cast<const P::CF_OPERATION_PARAMETERS_HEADER*>(params)->ParamSize;
    if (info->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
      if (paramSize < sizeof(P::CF_OPERATION_PARAMETERS_TRANSFER_DATA)) return E_INVALIDARG;
      return Transfer(
          *info,
          static_cast<const P::CF_OPERATION_PARAMETERS_TRANSFER_DATA*>(params)->TransferData);
    }
    if (info->Type == CF_OPERATION_TYPE_ACK_RENAME) {
      if (paramSize < sizeof(P::CF_OPERATION_PARAMETERS_ACK_RENAME)) return E_INVALIDARG;
      auto& p = static_cast<const P::CF_OPERATION_PARAMETERS_ACK_RENAME*>(params)->AckRename;
      std::lock_guard<std::mutex> l(mu_);
      auto req = FindLocked(*info, true);
      if (!req) return kInvalidRequest;
      req->ackStatus = p.CompletionStatus;
      FinishLocked(*req, p.CompletionStatus == STATUS_SUCCESS ? Outcome::Done : Outcome::Failed);
      return S_OK;
    }
    return kE_NOTIMPL;
  }

  HRESULT ReportProgress(P::CF_CONNECTION_KEY key, int64_t transferKey, int64_t total,
                         int64_t completed) {
    std::lock_guard<std::mutex> l(mu_);
    P::CF_OPERATION_INFO info{};
    info.ConnectionKey = key;
    info.TransferKey = transferKey;
    auto req = FindLocked(info, false);
    if (!req) return kInvalidRequest;
    req->lastActivity = settings_.clock->Now();
    progress_.push_back({key.Internal, transferKey, req->path, total, completed});
    if (progress_.size() > 10000) progress_.pop_front();
    return S_OK;
  }

  // ---- Control API ----

  errx::Error Move(const std::string& fromArg, const std::string& toArg) {
    std::string from = CanonicalEntry(fromArg), to = CanonicalEntry(toArg);
    auto sysErr = [&](int e) {
      std::string msg = "rename " + fromArg + " " + toArg + ": " + std::strerror(e);
      if (e == ENOENT) return errx::Error::WithCause(ErrNotExist(), msg);
      if (e == EACCES || e == EPERM) return errx::Error::WithCause(ErrPermission(), msg);
      return errx::Error::New(msg);
    };
    if (from.empty() || to.empty()) return sysErr(errno ? errno : ENOENT);
    struct stat st;
    if (lstat(from.c_str(), &st) < 0) return sysErr(errno);
    // Like a move on Windows, and unlike rename(2), never replace the target.
    struct stat existing;
    if (lstat(to.c_str(), &existing) == 0) return sysErr(EEXIST);
    std::shared_ptr<Conn> conn;
    Settings set;
    if (PathHasXattr(from, kStateXattr)) {
      std::lock_guard<std::mutex> l(mu_);
      set = settings_;
      conn = ConnFor(from);
      if (!conn) conn = ConnFor(to);
    }
    if (!conn) {
      if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
        return sysErr(errno);
      }
      return {};
    }
    uint32_t flags = 0;
    if (S_ISDIR(st.st_mode)) flags |= CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
    if (Under(from, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
    if (Under(to, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
    // The platform's names are UTF-16: a name that is not UTF-8 cannot be
    // shown to the provider, so such an item is not moved.
    auto target = text::ToUTF16(to);
    auto source = text::ToUTF16(from);
    if (!target || !source) {
      return errx::Error::WithCause(ErrInvalidText(),
                                    "rename " + fromArg + " " + toArg + ": name is not UTF-8");
    }
    std::string identity;
    {
      SHandle tmp;
      tmp.fd = open(from.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
      tmp.pathOnly = true;
      if (tmp.fd >= 0) {
        identity = LoadIdentity(tmp);
        close(tmp.fd);
      }
    }
    if (conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME)) {
      auto req = std::make_shared<Request>();
      req->rename = true;
      req->path = from;
      {
        std::lock_guard<std::mutex> l(mu_);
        req->conn = conn;
        req->transferKey = nextKey_++;
        req->requestKey = nextKey_++;
        req->lastActivity = set.clock->Now();
        requests_[req->transferKey] = req;
      }
      auto targetText = std::make_shared<std::u16string>(std::move(*target));
      P::CF_CALLBACK_PARAMETERS params{};
      params.ParamSize = sizeof params;
      params.Rename.Flags = flags;
      params.Rename.TargetPath = targetText->c_str();
      Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME, from, st, identity, params, targetText);
      if (Wait(*req, set) != Outcome::Done) {
        return errx::Error::WithCause(ErrPermission(),
                                      "rename " + fromArg + " " + toArg + ": Access is denied.");
      }
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
      return sysErr(errno);
    }
    if (conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION)) {
      auto req = std::make_shared<Request>();
      req->rename = true;
      req->conn = conn;
      {
        std::lock_guard<std::mutex> l(mu_);
        req->transferKey = nextKey_++;
        req->requestKey = nextKey_++;
      }
      auto sourceText = std::make_shared<std::u16string>(std::move(*source));
      P::CF_CALLBACK_PARAMETERS params{};
      params.ParamSize = sizeof params;
      params.RenameCompletion.Flags = 0;
      params.RenameCompletion.SourcePath = sourceText->c_str();
      Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, to, st, identity, params,
               sourceText);
    }
    return {};
  }

  std::vector<ProgressReport> Progress() {
    std::lock_guard<std::mutex> l(mu_);
    return {progress_.begin(), progress_.end()};
  }
  void ClearProgress() {
    std::lock_guard<std::mutex> l(mu_);
    progress_.clear();
  }

  void Reset() {
    std::unique_lock<std::mutex> l(mu_);
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [k, c] : conns) DropLocked(*c, l);
  }

  errx::Result<uint32_t> GetAttributes(const std::string& path) {
    SHandle h;
    h.fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (h.fd < 0) return SysError("stat", path, errno);
    h.pathOnly = true;
    struct stat st;
    fstat(h.fd, &st);
    State s;
    HRESULT hr;
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      hr = LoadState(h, st, s, !Busy(st));
    }
    close(h.fd);
    if (hr != S_OK) return errx::Error::New("read attributes of " + path + ": " + HexHResult(hr));
    return VisibleAttributes(s, st);
  }

  errx::Error SetAttributes(const std::string& path, uint32_t attrs) {
    SHandle h;
    h.fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (h.fd < 0) return SysError("chattr", path, errno);
    h.pathOnly = true;
    struct stat st;
    fstat(h.fd, &st);
    HRESULT hr = S_OK;
    {
      std::lock_guard<std::mutex> sl(stateMu_);
      State s;
      hr = LoadState(h, st, s, !Busy(st));
      if (hr == S_OK && s.placeholder) {
        constexpr uint32_t kComputed =
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
        s.attrs = (attrs & ~kComputed) | (s.attrs & FILE_ATTRIBUTE_DIRECTORY);
        uint32_t pin = PinFromAttributes(s.attrs);
        if (pin != CF_PIN_STATE_UNSPECIFIED || s.pin == CF_PIN_STATE_PINNED ||
            s.pin == CF_PIN_STATE_UNPINNED) {
          s.pin = pin;
        }
        hr = StoreState(h, s);
      }
    }
    close(h.fd);
    if (hr != S_OK) return errx::Error::New("set attributes of " + path + ": " + HexHResult(hr));
    return {};
  }

 private:
  CloudFilter() = default;

  static errx::Error SysError(const char* op, const std::string& path, int e) {
    std::string msg = std::string(op) + " " + path + ": " + std::strerror(e);
    if (e == ENOENT || e == ENOTDIR) return errx::Error::WithCause(ErrNotExist(), msg);
    if (e == EACCES || e == EPERM) return errx::Error::WithCause(ErrPermission(), msg);
    return errx::Error::New(msg);
  }

  static void Complete(P::OVERLAPPED* ov) {
    if (ov) ov->Internal = 0;  // STATUS_SUCCESS: done before returning
  }

  // Items being hydrated: their writes are the stand-in's own, not a
  // program's (stateMu_ held).
  bool Busy(const struct stat& st) { return busy_.count({st.st_dev, st.st_ino}) > 0; }
  void SetBusyLocked(const struct stat& st, int d) {
    auto k = std::make_pair(st.st_dev, st.st_ino);
    if ((busy_[k] += d) <= 0) busy_.erase(k);
  }
  void SetBusy(const struct stat& st, int d) {
    std::lock_guard<std::mutex> sl(stateMu_);
    SetBusyLocked(st, d);
  }

  // With stateMu_ held: the file's status and its stand-in state; unless
  // told otherwise, an error for a file that is no placeholder.
  HRESULT Load(SHandle& h, struct stat& st, State& s, bool placeholderOnly = true) {
    if (fstat(h.fd, &st) < 0) return FromErrno(errno);
    if (HRESULT hr = LoadState(h, st, s, !Busy(st)); hr != S_OK) return hr;
    return placeholderOnly && !s.placeholder ? ERROR_NOT_A_CLOUD_FILE : S_OK;
  }

  // Frees the blocks of [b, e) and forgets them as on disk. Keeps mtime.
  HRESULT PunchLocked(SHandle& h, State& s, int64_t b, int64_t e) {
    if (b >= e) return S_OK;
    struct stat st;
    if (fstat(h.fd, &st) < 0) return FromErrno(errno);
    int fd = open(ProcPath(h.fd).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    int r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, b, e - b);
    int err = errno;
    timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = st.st_mtim;
    futimens(fd, ts);
    close(fd);
    if (r < 0) return FromErrno(err);
    s.onDisk.Remove(b, e);
    return S_OK;
  }

  void SetTimes(SHandle& h, const P::FILE_BASIC_INFO& b) {
    timespec ts[2] = {FiletimeToTimespec(b.LastAccessTime), FiletimeToTimespec(b.LastWriteTime)};
    if (h.pathOnly) {
      utimensat(AT_FDCWD, ProcPath(h.fd).c_str(), ts, 0);
    } else {
      futimens(h.fd, ts);
    }
  }

  HRESULT CreateOne(const std::string& base, P::CF_PLACEHOLDER_CREATE_INFO& e) {
    std::string name = text::FromUTF16Z(e.RelativeFileName);
    // The name stays below the base directory, whatever the caller passes.
    if (name.empty() || name.front() == '/') return kInvalidName;
    {
      std::istringstream parts(name);
      std::string part;
      while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return kInvalidName;
      }
    }
    if (e.FileIdentityLength > 0 && !e.FileIdentity) return E_INVALIDARG;
    if (e.FileIdentityLength > kMaxIdentity) return kMetadataTooLarge;
    if (e.FsMetadata.FileSize < 0) return E_INVALIDARG;
    std::string full = base == "/" ? "/" + name : base + "/" + name;
    std::string dir = Parent(full);
    bool isDir = e.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;

    State s;
    s.placeholder = true;
    s.attrs = e.FsMetadata.BasicInfo.FileAttributes;
    s.pin = PinFromAttributes(s.attrs);
    s.inSync = (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) ? CF_IN_SYNC_STATE_IN_SYNC
                                                                   : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    if (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL) s.flags |= kAlwaysFull;
    if (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION) {
      s.flags |= kNoOnDemandPopulation;
    }
    std::lock_guard<std::mutex> sl(stateMu_);
    SHandle h;
    if (isDir) {
      if (mkdir(full.c_str(), 0777) < 0) return FromErrno(errno);
      h.fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (h.fd < 0) return FromErrno(errno);
      HRESULT hr = StoreIdentity(h, e.FileIdentity, e.FileIdentityLength);
      SetTimes(h, e.FsMetadata.BasicInfo);
      if (hr == S_OK) hr = StoreState(h, s);
      close(h.fd);
      return hr;
    }
    // An unnamed file gets its size, times and state first and is then
    // linked in one step: no one sees a half-made placeholder, even after a
    // crash.
    bool linked = false;
    h.fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (h.fd < 0) {
      if (errno != EOPNOTSUPP && errno != EISDIR) return FromErrno(errno);
      int flags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
      h.fd = open(full.c_str(), flags, 0666);
      if (h.fd < 0 && errno == EEXIST && (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE)) {
        unlink(full.c_str());
        h.fd = open(full.c_str(), flags, 0666);
      }
      if (h.fd < 0) return FromErrno(errno);
      linked = true;
    }
    HRESULT hr = S_OK;
    if (ftruncate(h.fd, e.FsMetadata.FileSize) < 0) hr = FromErrno(errno);
    if (hr == S_OK) hr = StoreIdentity(h, e.FileIdentity, e.FileIdentityLength);
    if (hr == S_OK) {
      SetTimes(h, e.FsMetadata.BasicInfo);
      hr = StoreState(h, s);
    }
    if (hr == S_OK && !linked) {
      std::string proc = ProcPath(h.fd);
      int r = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW);
      if (r < 0 && errno == EEXIST && (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE)) {
        struct stat old;
        if (lstat(full.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) unlink(full.c_str());
        r = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW);
      }
      if (r < 0) hr = FromErrno(errno);
    }
    if (hr != S_OK && linked) unlink(full.c_str());
    close(h.fd);
    return hr;
  }

  // The connection whose root holds `path` (mu_ held).
  std::shared_ptr<Conn> ConnFor(const std::string& path) {
    for (auto& [k, c] : conns_) {
      if (Under(path, c->root)) return c;
    }
    return nullptr;
  }

  std::shared_ptr<Request> FindLocked(const P::CF_OPERATION_INFO& info, bool rename) {
    auto it = requests_.find(info.TransferKey);
    if (it == requests_.end()) return nullptr;
    auto& r = it->second;
    if (r->rename != rename || r->conn->key != info.ConnectionKey.Internal ||
        r->outcome != Outcome::Pending) {
      return nullptr;
    }
    return r;
  }

  void FinishLocked(Request& r, Outcome o) {
    if (r.outcome != Outcome::Pending) return;
    r.outcome = o;
    requests_.erase(r.transferKey);
    r.done.Set();
  }

  HRESULT Transfer(const P::CF_OPERATION_INFO& info,
                   const decltype(P::CF_OPERATION_PARAMETERS_TRANSFER_DATA::TransferData)& p) {
    std::shared_ptr<Request> req;
    {
      std::lock_guard<std::mutex> l(mu_);
      req = FindLocked(info, false);
      if (!req) return kInvalidRequest;
      if (p.CompletionStatus != STATUS_SUCCESS) {
        FinishLocked(*req,
                     p.CompletionStatus == STATUS_CANCELLED ? Outcome::Canceled : Outcome::Failed);
        return S_OK;
      }
      if (p.Offset < 0 || p.Length < 0 || (p.Length > 0 && !p.Buffer)) return E_INVALIDARG;
      if (p.Offset > req->fileSize || p.Length > req->fileSize - p.Offset) return kInvalidRequest;
    }
    // The write runs outside the lock so that downloads proceed side by
    // side; the request keeps its descriptor open meanwhile.
    auto buf = static_cast<const char*>(p.Buffer);
    int64_t done = 0;
    while (done < p.Length) {
      ssize_t n = pwrite(req->wfd, buf + done, size_t(p.Length - done), p.Offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      done += n;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (req->outcome != Outcome::Pending) return kInvalidRequest;
    req->covered.Add(p.Offset, p.Offset + p.Length);
    req->lastActivity = settings_.clock->Now();
    if (req->covered.Covers(req->start, req->end)) FinishLocked(*req, Outcome::Done);
    return S_OK;
  }

  // Waits for the request's end, or for the provider to fall silent for the
  // time-out. A time-out cancels the fetch on the provider's side.
  Outcome Wait(Request& r, const Settings& set) {
    for (;;) {
      syncx::Duration left;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (r.outcome != Outcome::Pending) return r.outcome;
        left = set.requestTimeout - (set.clock->Now() - r.lastActivity);
        if (left <= syncx::Duration::zero()) {
          FinishLocked(r, Outcome::TimedOut);
          break;
        }
      }
      syncx::Timer t(*set.clock, left);
      syncx::Select(syncx::OnEvent(r.done), syncx::OnEvent(t.C()));
    }
    if (!r.rename && r.conn->Callback(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)) {
      P::CF_CALLBACK_PARAMETERS params{};
      params.ParamSize = sizeof params;
      params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
      params.Cancel.FileOffset = r.start;
      params.Cancel.Length = r.end - r.start;
      struct stat st {};
      stat(r.path.c_str(), &st);
      auto cancel = std::make_shared<Request>();
      cancel->conn = r.conn;
      cancel->transferKey = r.transferKey;
      cancel->requestKey = r.requestKey;
      Dispatch(cancel, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, r.path, st, {}, params);
    }
    return Outcome::TimedOut;
  }

  // Calls one of the root's callbacks on a stand-in thread, with records that
  // live until the callback returns.
  void Dispatch(std::shared_ptr<Request> req, uint32_t type, const std::string& path,
                const struct stat& st, const std::string& identity,
                const P::CF_CALLBACK_PARAMETERS& params,
                std::shared_ptr<std::u16string> keepAlive = nullptr) {
    auto conn = req->conn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn->closed) return;
      ++conn->inflight;
    }
    auto cb = conn->Callback(type);
    syncx::Go(threads_, [this, req, conn, cb, path, st, identity, params, keepAlive] {
      auto normalized = text::ToUTF16(path);
      std::u16string empty;
      std::u16string norm = normalized ? *normalized : std::u16string();
      P::CF_PROCESS_INFO pi{};
      std::u16string image, cmdline;
      if (conn->flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) {
        pi.StructSize = sizeof pi;
        pi.ProcessId = DWORD(getpid());
        if (auto u = text::ToUTF16(FdPathOf("/proc/self/exe"))) image = *u;
        if (auto u = text::ToUTF16(CommandLine())) cmdline = *u;
        pi.ImagePath = image.c_str();
        pi.PackageName = empty.c_str();
        pi.ApplicationId = empty.c_str();
        pi.CommandLine = cmdline.c_str();
        pi.SessionId = DWORD(getsid(0));
      }
      P::CF_CALLBACK_INFO info{};
      info.StructSize = sizeof info;
      info.ConnectionKey.Internal = conn->key;
      info.CallbackContext = conn->context;
      info.VolumeGuidName = empty.c_str();
      info.VolumeDosName = empty.c_str();
      info.VolumeSerialNumber = DWORD(st.st_dev);
      info.SyncRootFileId = conn->rootInode;
      info.FileId = int64_t(st.st_ino);
      info.FileSize = S_ISREG(st.st_mode) ? st.st_size : 0;
      info.FileIdentity = identity.empty() ? nullptr : identity.data();
      info.FileIdentityLength = DWORD(identity.size());
      info.NormalizedPath = norm.c_str();
      info.TransferKey = req->transferKey;
      info.PriorityHint = 15;
      info.CorrelationVector = &req->cv;
      info.ProcessInfo = pi.StructSize ? &pi : nullptr;
      info.RequestKey = req->requestKey;
      cb(&info, &params);
      std::lock_guard<std::mutex> l(mu_);
      if (--conn->inflight == 0) idle_.notify_all();
    });
  }

  static std::string FdPathOf(const char* link) {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(link, buf, PATH_MAX);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  }

  static std::string CommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : s) {
      if (c == '\0') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Ends a connection: its pending requests fail, and it waits until none of
  // its callbacks runs any more. mu_ held through `l`.
  void DropLocked(Conn& c, std::unique_lock<std::mutex>& l) {
    c.closed = true;
    std::vector<std::shared_ptr<Request>> mine;
    for (auto& [k, r] : requests_) {
      if (r->conn.get() == &c) mine.push_back(r);
    }
    for (auto& r : mine) FinishLocked(*r, Outcome::Disconnected);
    idle_.wait(l, [&] { return c.inflight == 0; });
  }

  std::mutex mu_;  // connections, requests, progress, settings
  std::condition_variable idle_;
  Settings settings_;
  std::map<int64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<int64_t, std::shared_ptr<Request>> requests_;
  std::deque<ProgressReport> progress_;
  int64_t nextKey_ = 0x5C0000001;
  std::atomic<int64_t> nextUsn_{1};
  std::mutex stateMu_;  // read-modify-write of placeholder state
  std::map<std::pair<dev_t, ino_t>, int> busy_;
  syncx::WaitGroup threads_;
};

CloudFilter& CF() { return CloudFilter::Get(); }

// ---- The function table ----

void TCfCloseHandle(P::HANDLE h) { CF().CloseHandle(h); }
HRESULT TCfConnectSyncRoot(P::PCWSTR p, const P::CF_CALLBACK_REGISTRATION* t, P::LPCVOID c,
                           uint32_t f, P::CF_CONNECTION_KEY* k) {
  return CF().Connect(p, t, c, f, k);
}
HRESULT TCfConvertToPlaceholder(P::HANDLE h, P::LPCVOID id, DWORD n, uint32_t f, P::USN* u,
                                P::OVERLAPPED* o) {
  return CF().Convert(h, id, n, f, u, o);
}
HRESULT TCfCreatePlaceholders(P::PCWSTR b, P::CF_PLACEHOLDER_CREATE_INFO* a, DWORD n, uint32_t f,
                              DWORD* p) {
  return CF().CreatePlaceholders(b, a, n, f, p);
}
HRESULT TCfDehydratePlaceholder(P::HANDLE h, int64_t o, int64_t l, uint32_t f, P::OVERLAPPED* ov) {
  return CF().Dehydrate(h, o, l, f, ov);
}
HRESULT TCfDisconnectSyncRoot(P::CF_CONNECTION_KEY k) { return CF().Disconnect(k); }
HRESULT TCfExecute(const P::CF_OPERATION_INFO* i, void* p) { return CF().Execute(i, p); }
HRESULT TCfGetPlaceholderInfo(P::HANDLE h, uint32_t c, void* b, DWORD n, DWORD* r) {
  return CF().GetInfo(h, c, b, n, r);
}
HRESULT TCfHydratePlaceholder(P::HANDLE h, int64_t o, int64_t l, uint32_t f, P::OVERLAPPED* ov) {
  return CF().Hydrate(h, o, l, f, ov);
}
HRESULT TCfOpenFileWithOplock(P::PCWSTR p, uint32_t f, P::HANDLE* h) {
  return CF().OpenWithOplock(p, f, h);
}
HRESULT TCfRegisterSyncRoot(P::PCWSTR p, const P::CF_SYNC_REGISTRATION* r,
                            const P::CF_SYNC_POLICIES* pol, uint32_t f) {
  return CF().Register(p, r, pol, f);
}
HRESULT TCfReportProviderProgress(P::CF_CONNECTION_KEY k, int64_t t, int64_t total, int64_t done) {
  return CF().ReportProgress(k, t, total, done);
}
HRESULT TCfSetInSyncState(P::HANDLE h, uint32_t s, uint32_t f, P::USN* u) {
  return CF().SetInSync(h, s, f, u);
}
HRESULT TCfSetPinState(P::HANDLE h, uint32_t s, uint32_t f, P::OVERLAPPED* o) {
  return CF().SetPin(h, s, f, o);
}
HRESULT TCfUpdatePlaceholder(P::HANDLE h, const P::CF_FS_METADATA* m, P::LPCVOID id, DWORD n,
                             const P::CF_FILE_RANGE* r, DWORD rn, uint32_t f, P::USN* u,
                             P::OVERLAPPED* o) {
  return CF().Update(h, m, id, n, r, rn, f, u, o);
}
DWORD TOpenFileForInfo(P::PCWSTR p, P::HANDLE* h) { return CF().OpenForInfo(p, h); }
void TCloseHandle(P::HANDLE h) { CF().CloseHandle(h); }
DWORD TGetFileInformationByHandle(P::HANDLE h, P::BY_HANDLE_FILE_INFORMATION* i) {
  return CF().FileInformation(h, i);
}

constexpr P::Functions kTable = {
    .CfCloseHandle = TCfCloseHandle,
    .CfConnectSyncRoot = TCfConnectSyncRoot,
    .CfConvertToPlaceholder = TCfConvertToPlaceholder,
    .CfCreatePlaceholders = TCfCreatePlaceholders,
    .CfDehydratePlaceholder = TCfDehydratePlaceholder,
    .CfDisconnectSyncRoot = TCfDisconnectSyncRoot,
    .CfExecute = TCfExecute,
    .CfGetPlaceholderInfo = TCfGetPlaceholderInfo,
    .CfHydratePlaceholder = TCfHydratePlaceholder,
    .CfOpenFileWithOplock = TCfOpenFileWithOplock,
    .CfRegisterSyncRoot = TCfRegisterSyncRoot,
    .CfReportProviderProgress = TCfReportProviderProgress,
    .CfSetInSyncState = TCfSetInSyncState,
    .CfSetPinState = TCfSetPinState,
    .CfUpdatePlaceholder = TCfUpdatePlaceholder,
    .OpenFileForInfo = TOpenFileForInfo,
    .CloseHandle = TCloseHandle,
    .GetFileInformationByHandle = TGetFileInformationByHandle,
};

}  // namespace

void Configure(const Settings& s) { CF().Configure(s); }
Settings CurrentSettings() { return CF().Current(); }
errx::Error Move(std::string_view from, std::string_view to) {
  return CF().Move(std::string(from), std::string(to));
}
std::vector<ProgressReport> ProgressReports() { return CF().Progress(); }
void ClearProgressReports() { CF().ClearProgress(); }
errx::Result<uint32_t> GetAttributes(std::string_view path) {
  return CF().GetAttributes(std::string(path));
}
errx::Error SetAttributes(std::string_view path, uint32_t attributes) {
  return CF().SetAttributes(std::string(path), attributes);
}
void ResetForTesting() { CF().Reset(); }

bool Supported(const std::string& dir, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  std::string probe = dir + "/.vantry-cf-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_TRUNC, 0600);
  if (fd < 0) return fail("cannot create a file in " + dir + ": " + std::strerror(errno));
  struct Cleanup {
    int fd;
    std::string p;
    ~Cleanup() {
      close(fd);
      unlink(p.c_str());
    }
  } cleanup{fd, probe};
  if (fsetxattr(fd, kStateXattr, "x", 1, 0) < 0) {
    return fail("no user extended attributes on " + dir + ": " + std::strerror(errno));
  }
  if (ftruncate(fd, 1 << 20) < 0 || pwrite(fd, "x", 1, 0) != 1) {
    return fail(std::string("cannot size a file: ") + std::strerror(errno));
  }
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) < 0) {
    return fail("no hole punching on " + dir + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace cfapi::standin

namespace cfapi::platform {
const Functions& DefaultTable() { return cfapi::standin::kTable; }
}  // namespace cfapi::platform

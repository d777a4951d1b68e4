// The cloud-filter stand-in: placeholders and their state (see standin.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "x/windowsx/cfapi/names.h"
#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

// Errno values not listed here become kE_FAIL, so callers see a generic failure for any cause the
// table does not name.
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
      return kHrAccessDenied;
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
      return kHrInvalidArg;
    case ENAMETOOLONG:
      return kNameTooLong;  // Linux counts 255 bytes, Windows 255 UTF-16 units
    case EWOULDBLOCK:
      return kHrSharingViolation;
    case EOPNOTSUPP:
      return kNotSupported;
    default:
      return kE_FAIL;
  }
}

// A narrower table than FromErrno for the calls that report Win32 error codes (OpenForInfo,
// FileInformation); every unlisted errno becomes kGenFailure.
DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return R::kFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return R::kPathNotFound;
    case EACCES:
    case EPERM:
      return R::kAccessDenied;
    case ENAMETOOLONG:
      return R::kFilenameExcedRange;
    case EINVAL:
      return R::kInvalidParameter;
    default:
      return R::kGenFailure;
  }
}

// Returns the handle only when it is non-null, carries SHandle::kMagic and holds a non-negative
// descriptor; anything else yields nullptr, so a foreign pointer or one whose fd is negative is
// rejected.
SHandle* H(P::HANDLE h) {
  auto* s = static_cast<SHandle*>(h);
  return (s && s->magic == SHandle::kMagic && s->fd >= 0) ? s : nullptr;
}

// readlink does not append a terminator, so the string is built from the returned length; on
// failure the result is empty, which UnderRegisteredRoot treats as not under any root.
std::string FdPath(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(ProcPath(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return {};
  return std::string(buf, size_t(n));
}

// Reads at most 8192 bytes and resizes `out` to what was read, or to empty on failure. A path-only
// (O_PATH) handle cannot use fgetxattr, so it goes through the descriptor's proc path. A longer
// value fails with ERANGE, which FromErrno turns into kMetadataTooLarge. On EACCES the read is
// retried through CF().LockedGet. Returns the length, or a negative value with errno set.
ssize_t XGet(const SHandle& h, const char* name, std::string& out) {
  out.resize(8192);
  ssize_t n = h.pathOnly ? getxattr(ProcPath(h.fd).c_str(), name, out.data(), out.size())
                         : fgetxattr(h.fd, name, out.data(), out.size());
  out.resize(n < 0 ? 0 : size_t(n));
  if (n < 0 && errno == EACCES) return CF().LockedGet(h, name, out);
  return n;
}

// Flags 0 means create or replace. Path-only handles go through the proc path, and EACCES falls
// back to CF().LockedSet, as in XGet.
int XSet(const SHandle& h, const char* name, const void* v, size_t n) {
  int r =
      h.pathOnly ? setxattr(ProcPath(h.fd).c_str(), name, v, n, 0) : fsetxattr(h.fd, name, v, n, 0);
  if (r < 0 && errno == EACCES) return CF().LockedSet(h, name, v, n);
  return r;
}

// The EACCES fallback hands LockedSet a null value of length zero. ENODATA, meaning there was
// nothing to remove, counts as success, so removing an identity that was never stored is not an
// error.
int XRemove(const SHandle& h, const char* name) {
  int r = h.pathOnly ? removexattr(ProcPath(h.fd).c_str(), name) : fremovexattr(h.fd, name);
  if (r < 0 && errno == EACCES) r = CF().LockedSet(h, name, nullptr, 0);
  return (r < 0 && errno == ENODATA) ? 0 : r;
}

// A zero-size buffer asks only for the length. lgetxattr does not follow a final symbolic link,
// and any error, including a missing attribute, counts as false.
bool PathHasXattr(const std::string& path, const char* name) {
  return lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// Writes one line of space-separated key=value tokens after the "v1" tag, for example "v1 pin=1
// sync=1 attrs=32 flags=0 dehydrated=0 size=10 mtime=5 ranges=0-4,8-10". "locked" is written only
// when lockedMode is non-negative. Parse must accept whatever this writes.
std::string Format(const State& s) {
  std::ostringstream o;
  o << "v1 pin=" << s.pin << " sync=" << s.inSync << " attrs=" << s.attrs << " flags=" << s.flags
    << " dehydrated=" << s.lastDehydration << " size=" << s.size << " mtime=" << s.mtimeNs;
  if (s.lockedMode >= 0) o << " locked=" << s.lockedMode;
  o << " ranges=";
  bool first = true;
  for (auto& [b, e] : s.onDisk.Ranges()) {
    if (!first) o << ',';
    first = false;
    o << b << '-' << e;
  }
  return o.str();
}

// The leading token must be "v1". `s` is reset first, so keys missing from the text keep State's
// defaults. Unknown keys are skipped, a token without '=' fails, and any stoul/stoll exception
// (not a number, out of range) is caught as a failure. On failure `s` may be partly filled.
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
      else if (k == "locked")
        s.lockedMode = int32_t(std::stol(v));
      else if (k == "ranges") {
        // An empty "ranges=" value yields no parts and so no ranges. Each part splits at its first
        // dash, so "0-4096" adds [0, 4096).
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

// Nanoseconds since the epoch, e.g. 3 s and 250 ns give 3000000250. This must match what
// StoreState records for DetectChange's comparison to work.
int64_t MtimeNs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads the state; for a file that a program changed behind the stand-in's
// back, answers as the platform would after that write: all data local and
// no longer in sync.
HRESULT LoadState(const SHandle& h, const struct stat& st, State& s, bool detectChanges) {
  std::string v;
  // A missing state attribute means the item is no placeholder: a default State and success. Any
  // other read failure is mapped from errno.
  if (XGet(h, kStateXattr, v) < 0) {
    if (errno == ENODATA) {
      s = State{};
      return kHrOk;
    }
    return FromErrno(errno);
  }
  // Text that does not parse is reported as kMetadataCorrupt, not as a plain item. Callers pass
  // detectChanges false to skip the size/mtime comparison, e.g. while the item is Busy.
  if (!Parse(v, s)) return kMetadataCorrupt;
  if (detectChanges) DetectChange(st, s);
  return kHrOk;
}

// Applies only to regular files whose stored size is non-negative (StoreState writes -1 for
// anything else). Any difference in size or mtime marks the file not in sync and replaces the
// ranges with the whole file: stored size 100, actual size 120 gives onDisk [0, 120).
void DetectChange(const struct stat& st, State& s) {
  if (S_ISREG(st.st_mode) && s.size >= 0 && (s.size != st.st_size || s.mtimeNs != MtimeNs(st))) {
    s.inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    s.onDisk = RangeSet{};
    s.onDisk.Add(0, st.st_size);
  }
}

// The file system's room for attributes is small (ext4: about 4 KiB per
// file, all names and values together).
HRESULT XattrError(int e) { return (e == ENOSPC || e == E2BIG) ? kMetadataTooLarge : FromErrno(e); }

// Size and mtime are taken from fstat right before the write, so the stored values describe the
// file as it is now and any later write shows up in DetectChange. Ranges past the end of a regular
// file are clipped off.
HRESULT StoreState(const SHandle& h, State& s) {
  struct stat st;
  if (fstat(h.fd, &st) < 0) return FromErrno(errno);
  s.size = S_ISREG(st.st_mode) ? st.st_size : -1;
  s.mtimeNs = MtimeNs(st);
  if (S_ISREG(st.st_mode)) s.onDisk.ClipTo(st.st_size);
  std::string v = Format(s);
  if (XSet(h, kStateXattr, v.data(), v.size()) < 0) return XattrError(errno);
  return kHrOk;
}

// The length is checked before touching the file. A zero length removes the identity instead of
// storing an empty value.
HRESULT StoreIdentity(const SHandle& h, const void* id, size_t n) {
  if (n > kMaxIdentity) return kMetadataTooLarge;
  int r = n == 0 ? XRemove(h, kIdentityXattr) : XSet(h, kIdentityXattr, id, n);
  return r < 0 ? XattrError(errno) : kHrOk;
}

// Errors are ignored: a missing or unreadable identity reads as an empty string.
std::string LoadIdentity(const SHandle& h) {
  std::string v;
  XGet(h, kIdentityXattr, v);
  return v;
}

// The end of [offset, offset+length) within a file of `size` bytes; a
// length of -1, or one that reaches past the end, means to the end (the sum
// is never formed, so a huge length cannot wrap around).
int64_t RangeEnd(int64_t offset, int64_t length, int64_t size) {
  // With size 100: offset 10 and length 20 give 30; length -1 gives 100; offset 90 and length 50
  // give 100, since 50 > 100 - 90; offset 150 gives 100, and a caller such as PunchLocked then
  // sees an empty range.
  if (length < 0 || offset > size || length > size - offset) return size;
  return offset + length;
}

// Each missing piece of [start, end) is widened down to a multiple of kTransferAlign at its start
// and up to one at its end, capped at `size`. For instance, with an alignment of 4096, a gap
// 5000–6000 in a 7000-byte file becomes 4096–7000. The widened pieces are collected in a RangeSet
// and returned in its order.
std::vector<std::pair<int64_t, int64_t>> AlignedGaps(const RangeSet& onDisk, int64_t start,
                                                     int64_t end, int64_t size) {
  RangeSet want;
  for (auto [b, e] : onDisk.Missing(start, end)) {
    want.Add(b / kTransferAlign * kTransferAlign,
             std::min(size, (e + kTransferAlign - 1) / kTransferAlign * kTransferAlign));
  }
  return {want.Ranges().begin(), want.Ranges().end()};
}

// The attributes Windows would show for an item in this state.
uint32_t VisibleAttributes(const State& s, const struct stat& st) {
  // Placeholders start from their stored attributes, but the directory and recall bits are always
  // recomputed from the live stat. Plain items start from nothing.
  uint32_t a = s.placeholder
                   ? (s.attrs & ~(kAttrDirectory | kAttrRecallOnDataAccess))
                   : 0;
  if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
  // Recall-on-data-access is shown only while a placeholder file has fewer bytes on disk than its
  // length.
  if (s.placeholder && S_ISREG(st.st_mode) && s.onDisk.Total() < st.st_size) {
    a |= kAttrRecallOnDataAccess;
  }
  // An item with no bit at all is shown as normal, as Windows shows it.
  if (a == 0) a = kAttrNormal;
  return a;
}

// If both bits are set, pinned wins.
uint32_t PinFromAttributes(uint32_t attrs) {
  if (attrs & kAttrPinned) return CF_PIN_STATE_PINNED;
  if (attrs & kAttrUnpinned) return CF_PIN_STATE_UNPINNED;
  return CF_PIN_STATE_UNSPECIFIED;
}

// Both pin bits are cleared first. Pin values other than pinned and unpinned (unspecified,
// excluded, inherit) leave neither bit set.
uint32_t AttributesWithPin(uint32_t attrs, uint32_t pin) {
  attrs &= ~(kAttrPinned | kAttrUnpinned);
  if (pin == CF_PIN_STATE_PINNED) attrs |= kAttrPinned;
  if (pin == CF_PIN_STATE_UNPINNED) attrs |= kAttrUnpinned;
  return attrs;
}

// The value is converted to nanoseconds since the Unix epoch and split into seconds and
// nanoseconds.
timespec FiletimeToTimespec(int64_t ft) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(FiletimeToTime(ft).time_since_epoch())
          .count();
  timespec ts;
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  // C++ division truncates toward zero, so times before 1970 give a negative remainder.
  // -1500000000 ns first gives -1 s and -500000000 ns, then -2 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// The prefix must end at a slash, so "/data/a" is under "/data" but "/database" is not. The root
// "/" contains every longer path.
bool Under(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash is not trimmed: "/a/"
// gives "/a".
std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The registered sync root holding `path` (or "" when none).
std::string RegisteredRootOf(std::string path) {
  // Checks the mark on `path` itself first, then on each parent up to "/", one lgetxattr per
  // level.
  for (;;) {
    if (PathHasXattr(path, kSyncRootXattr)) return path;
    if (path == "/" || path.empty()) return {};
    path = Parent(path);
  }
}

// realpath needs every element to exist. It resolves links, "." and "..", and on failure leaves
// errno set, which Register reports.
std::string Canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

// The absolute, canonical path of `p`, whose last element may not exist.
std::string CanonicalEntry(const std::string& p) {
  // Trailing slashes are trimmed, except for a lone "/". Only the directory part is resolved, so
  // the last element may be missing or a link that is not followed. For example, "/tmp//x/" is
  // trimmed to "/tmp//x", its directory "/tmp/" resolves to "/tmp", and the result is "/tmp/x".
  if (p.empty()) return {};
  std::string trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  std::string cdir = Canonical(dir);
  if (cdir.empty()) return {};
  // An empty, "." or ".." last element cannot be appended as a name, so the whole path is resolved
  // instead (e.g. for "/").
  if (name.empty() || name == "." || name == "..") return Canonical(trimmed);
  return cdir == "/" ? "/" + name : cdir + "/" + name;
}

// Returns 0 when stat fails, the same value GetInfo uses for "no root".
int64_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_ino) : 0;
}

// ---- Table entries ----
HRESULT CloudFilter::Register(P::PCWSTR path, const P::CF_SYNC_REGISTRATION* reg,
                              const P::CF_SYNC_POLICIES* pol, uint32_t flags) {
  // A StructSize that does not match this build's structure layout is refused outright.
  if (!path || !reg || !pol || reg->StructSize != sizeof(P::CF_SYNC_REGISTRATION) ||
      pol->StructSize != sizeof(P::CF_SYNC_POLICIES)) {
    return kHrInvalidArg;
  }
  // The root is stored and compared in canonical spelling, so the string prefix tests in Under and
  // roots_ line up with paths from FdPath and realpath.
  std::string root = Canonical(text::FromUTF16Z(path));
  if (root.empty()) return FromErrno(errno);
  struct stat st;
  if (stat(root.c_str(), &st) < 0) return FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return kPathNotFound;
  // A root inside another registered root is refused. Only the levels above `root` are checked,
  // because `root` itself may already carry a mark for an update.
  if (root != "/" && !RegisteredRootOf(Parent(root)).empty()) return kInvalidRequest;  // nested
  bool registered = PathHasXattr(root, kSyncRootXattr);
  if (registered && !(flags & CF_REGISTER_FLAG_UPDATE)) return kAlreadyExists;
  char guid[64];
  const auto& g = reg->ProviderId;
  std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  std::ostringstream o;
  // The registration is stored as newline-separated key=value lines in the root's mark attribute.
  // That attribute's presence is what every "registered" test in this file looks for.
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
  RememberRoot(root);
  // The root itself is a placeholder folder.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  SHandle h;
  h.fd = fd;
  // The state lock is taken before the load so the read and the store that follows form one step.
  auto sl = LockState(st);
  State s;
  // Change detection is skipped while the root is Busy.
  HRESULT hr = LoadState(h, st, s, !Busy(st));
  if (hr == kHrOk) {
    // An existing placeholder state is kept as it is. A plain folder becomes a placeholder whose
    // only stored attribute is the directory bit.
    if (!s.placeholder) {
      s.placeholder = true;
      s.attrs = kAttrDirectory;
    }
    if (flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT) s.inSync = CF_IN_SYNC_STATE_IN_SYNC;
    hr = StoreState(h, s);
  }
  close(fd);
  return hr;
}

HRESULT CloudFilter::CreatePlaceholders(P::PCWSTR base, P::CF_PLACEHOLDER_CREATE_INFO* arr,
                                        DWORD count, uint32_t flags, DWORD* processed) {
  // Zeroed first, so a call refused before the loop reports nothing processed.
  if (processed) *processed = 0;
  if (!base || (count > 0 && !arr)) return kHrInvalidArg;
  bool registered = false;
  // `registered` starts false and is set only when the base resolves; an empty result leaves errno
  // from the failed resolution.
  std::string dir = PlaceholderBase(text::FromUTF16Z(base), registered);
  if (dir.empty()) return FromErrno(errno);
  if (!registered) return kNotUnderSyncRoot;
  // Every entry is tried (unless told to stop); the call itself fails with
  // the first entry's failure, as the platform's does.
  HRESULT first = kHrOk;
  for (DWORD i = 0; i < count; ++i) {
    auto& e = arr[i];
    e.Result = CreateOne(dir, e);
    // Only successful entries consume a USN from the shared counter nextUsn_.
    if (e.Result == kHrOk) e.CreateUsn = nextUsn_++;
    // The count includes a failed entry, so with STOP_ON_ERROR it points one past the entry that
    // stopped the loop.
    if (processed) *processed = i + 1;
    if (e.Result != kHrOk && first == kHrOk) first = e.Result;
    if (e.Result != kHrOk && (flags & CF_CREATE_FLAG_STOP_ON_ERROR)) break;
  }
  return first;
}

void CloudFilter::RememberRoot(const std::string& root) {
  // Taken exclusively. A root already listed is not added twice; roots are only ever added, never
  // removed, here.
  std::unique_lock<std::shared_mutex> l(rootsMu_);
  if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

bool CloudFilter::UnderRegisteredRoot(const std::string& path) {
  if (path.empty()) return false;
  {
    // A remembered root counts only while it still carries the mark, so a root whose mark is gone
    // stops matching.
    std::shared_lock<std::shared_mutex> l(rootsMu_);
    for (const auto& r : roots_) {
      if (Under(path, r) && PathHasXattr(r, kSyncRootXattr)) return true;
    }
  }
  // The shared lock is released before the climb, because RememberRoot takes the same mutex
  // exclusively and a shared_mutex cannot be upgraded.
  std::string root = RegisteredRootOf(path);
  if (root.empty()) return false;
  RememberRoot(root);
  return true;
}

// Whether `p` is absolute and already in canonical spelling: no empty, "."
// or ".." element and no trailing slash.
static bool CleanAbsolute(const std::string& p) {
  // Examples: "/a/b" passes; "/", "/a/", "/a//b", "/a/./b" and "/a/../b" fail. `i` sits on a slash
  // and `j` on the next one, so `part` is the element between them.
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i + 1);
    if (j == std::string::npos) j = p.size();
    std::string_view part(p.data() + i + 1, j - i - 1);
    if (part.empty() || part == "." || part == "..") return false;
    i = j;
  }
  return true;
}

std::string CloudFilter::PlaceholderBase(const std::string& given, bool& registered) {
  // A clean path under a known root that resolves without following any
  // symbolic link is its own canonical form: one open instead of a
  // resolution of every element, and the root's mark read instead of a
  // climb. Anything else takes the long way.
  if (CleanAbsolute(given)) {
    std::string root;
    {
      std::shared_lock<std::shared_mutex> l(rootsMu_);
      for (const auto& r : roots_) {
        // The longest containing root is chosen, i.e. the innermost remembered one.
        if (Under(given, r) && r.size() > root.size()) root = r;
      }
    }
    if (!root.empty()) {
      // openat2 fails if any element of the path is a symbolic link, and O_DIRECTORY makes it fail
      // unless the target is an existing directory. The descriptor only serves as this probe and
      // is closed at once.
      open_how how{};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      int fd = int(syscall(SYS_openat2, AT_FDCWD, given.c_str(), &how, sizeof how));
      if (fd >= 0) {
        close(fd);
        // The mark is re-read so that a root that is no longer registered falls through to the
        // long way.
        if (PathHasXattr(root, kSyncRootXattr)) {
          registered = true;
          return given;
        }
      }
    }
  }
  // The long way resolves every element and then looks for a registered root through
  // UnderRegisteredRoot.
  std::string dir = Canonical(given);
  if (dir.empty()) return dir;
  registered = UnderRegisteredRoot(dir);
  return dir;
}

HRESULT CloudFilter::Convert(P::HANDLE hh, P::LPCVOID id, DWORD idLen, uint32_t flags, P::USN* usn,
                             P::OVERLAPPED* ov) {
  // HandleUse validates the handle and holds it for the call; a failing status is returned
  // unchanged.
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  if (idLen > 0 && !id) return kHrInvalidArg;
  if (idLen > kMaxIdentity) return kMetadataTooLarge;
  // Dehydration drops data, so it is allowed only when the same call marks the item in sync.
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && !(flags & CF_CONVERT_FLAG_MARK_IN_SYNC)) {
    return kHrInvalidArg;
  }
  if (!UnderRegisteredRoot(FdPath(h->fd))) return kNotUnderSyncRoot;
  auto sl = LockState(*h);
  struct stat st;
  State s;
  if (HRESULT hr = Load(*h, st, s, false); hr != kHrOk) return hr;
  // A plain item becomes a placeholder with all its current bytes counted as on disk, and with the
  // directory or archive attribute. An existing placeholder keeps its state apart from the in-sync
  // value and flags set below.
  if (!s.placeholder) {
    s = State{};
    s.placeholder = true;
    s.attrs = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    if (S_ISREG(st.st_mode)) s.onDisk.Add(0, st.st_size);
  }
  // Always set from the flag, so converting without MARK_IN_SYNC clears an earlier in-sync state.
  s.inSync = (flags & CF_CONVERT_FLAG_MARK_IN_SYNC) ? CF_IN_SYNC_STATE_IN_SYNC
                                                    : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  if (flags & CF_CONVERT_FLAG_ALWAYS_FULL) s.flags |= kAlwaysFull;
  // The identity is written before any data is dropped; a zero length removes it.
  if (HRESULT hr = StoreIdentity(*h, id, idLen); hr != kHrOk) return hr;
  // A file flagged always-full is silently left hydrated even when dehydration is asked for.
  if ((flags & CF_CONVERT_FLAG_DEHYDRATE) && S_ISREG(st.st_mode) && !(s.flags & kAlwaysFull)) {
    if (HRESULT hr = PunchLocked(*h, s, 0, st.st_size); hr != kHrOk) return hr;
  }
  if (HRESULT hr = StoreState(*h, s); hr != kHrOk) return hr;
  if (usn) *usn = nextUsn_++;
  Complete(ov);
  return kHrOk;
}

HRESULT CloudFilter::Update(P::HANDLE hh, const P::CF_FS_METADATA* md, P::LPCVOID id, DWORD idLen,
                            const P::CF_FILE_RANGE* ranges, DWORD rangeCount, uint32_t flags,
                            P::USN* usn, P::OVERLAPPED* ov) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  if ((idLen > 0 && !id) || (rangeCount > 0 && !ranges)) return kHrInvalidArg;
  if (idLen > kMaxIdentity) return kMetadataTooLarge;
  auto sl = LockState(*h);
  struct stat st;
  State s;
  if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  bool file = S_ISREG(st.st_mode);
  bool dehydrateAll = (flags & CF_UPDATE_FLAG_DEHYDRATE) && file;
  // Dropping data (DEHYDRATE, or any range) needs the file in sync already or marked in sync by
  // this call.
  if ((dehydrateAll || rangeCount > 0) && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC) &&
      s.inSync != CF_IN_SYNC_STATE_IN_SYNC) {
    return kNotInSync;  // unsynchronised data is never thrown away
  }
  if (md) {
    if (file && md->FileSize != st.st_size) {
      if (md->FileSize < 0) return kHrInvalidArg;
      // WritableFd yields a separate descriptor that this code closes. errno is saved before close
      // can change it.
      int wfd = WritableFd(*h);
      if (wfd < 0) return FromErrno(errno);
      int r = ftruncate(wfd, md->FileSize);
      int err = errno;
      close(wfd);
      if (r < 0) return FromErrno(err);
      // Shrinking drops ranges past the new end. Growing adds nothing to onDisk, so the new tail
      // counts as not on disk.
      s.onDisk.ClipTo(md->FileSize);
    }
    // The directory bit comes from the stored state, never from the caller's attributes.
    uint32_t dirBit = s.attrs & kAttrDirectory;
    s.attrs = (md->BasicInfo.FileAttributes & ~kAttrDirectory) | dirBit;
    // The pin changes only when the new attributes carry a pin bit; otherwise the stored pin
    // stays.
    s.pin =
        PinFromAttributes(s.attrs) != CF_PIN_STATE_UNSPECIFIED ? PinFromAttributes(s.attrs) : s.pin;
    SetTimes(*h, md->BasicInfo);
  }
  // Removing the identity takes precedence over a new identity passed in the same call.
  if (flags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) {
    if (HRESULT hr = StoreIdentity(*h, nullptr, 0); hr != kHrOk) return hr;
  } else if (idLen > 0) {
    if (HRESULT hr = StoreIdentity(*h, id, idLen); hr != kHrOk) return hr;
  }
  if (flags & CF_UPDATE_FLAG_ALWAYS_FULL) s.flags |= kAlwaysFull;
  if (flags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION) s.flags |= kNoOnDemandPopulation;
  // Applied after DISABLE, so passing both leaves on-demand population enabled.
  if (flags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION) s.flags &= ~kNoOnDemandPopulation;
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) s.inSync = CF_IN_SYNC_STATE_IN_SYNC;
  // Applied after MARK, so passing both leaves the item not in sync.
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) s.inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
  if (file && !(s.flags & kAlwaysFull)) {
    // The stat is refreshed because the ftruncate above may have changed the length that RangeEnd
    // clips against.
    if (fstat(h->fd, &st) < 0) return FromErrno(errno);
    for (DWORD i = 0; i < rangeCount; ++i) {
      int64_t b = ranges[i].StartingOffset;
      // A negative start is refused. Ranges punched before a failing one stay punched, and their
      // state is not stored.
      if (b < 0) return kHrInvalidArg;
      if (HRESULT hr = PunchLocked(*h, s, b, RangeEnd(b, ranges[i].Length, st.st_size));
          hr != kHrOk) {
        return hr;
      }
    }
    if (dehydrateAll) {
      if (HRESULT hr = PunchLocked(*h, s, 0, st.st_size); hr != kHrOk) return hr;
    }
  }
  if (HRESULT hr = StoreState(*h, s); hr != kHrOk) return hr;
  if (fstat(h->fd, &st) == 0) UpdateGuard(*h, st, s);  // a new size may leave data missing
  if (usn) *usn = nextUsn_++;
  Complete(ov);
  return kHrOk;
}

HRESULT CloudFilter::GetInfo(P::HANDLE hh, uint32_t infoClass, void* buf, DWORD len,
                             DWORD* returned) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  if (!buf) return kHrInvalidArg;
  struct stat st;
  State s;
  {
    // The lock covers only the state read. It is released before the identity and the root are
    // looked up.
    auto sl = LockState(*h);
    if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  }
  std::string id = LoadIdentity(*h);
  // A connected root is registered and its inode known: no climb up the
  // tree looking for the registration mark (a walk asks for every item).
  std::string path = FdPath(h->fd);
  int64_t rootIno = 0;
  {
    // ConnFor is consulted under mu_.
    std::lock_guard<std::mutex> l(mu_);
    if (auto c = ConnFor(path)) rootIno = c->rootInode;
  }
  // Without a connection the root is found by climbing; rootIno stays 0 when there is no root or
  // its stat fails.
  if (rootIno == 0) {
    std::string root = RegisteredRootOf(path);
    rootIno = root.empty() ? 0 : InodeOf(root);
  }
  size_t fixed, idOff;
  if (infoClass == CF_PLACEHOLDER_INFO_STANDARD) {
    P::CF_PLACEHOLDER_STANDARD_INFO info{};
    fixed = sizeof info;
    idOff = offsetof(P::CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
    // A buffer too small for the fixed part gets kMoreData, and `returned` is left unset.
    if (len < fixed) return kMoreData;
    int64_t onDisk = S_ISREG(st.st_mode) ? s.onDisk.Total() : 0;
    info.OnDiskDataSize = onDisk;
    bool inSync = s.inSync == CF_IN_SYNC_STATE_IN_SYNC;
    // For a directory onDisk is taken as 0. The on-disk bytes count as validated when in sync and
    // as modified otherwise.
    info.ValidatedDataSize = inSync ? onDisk : 0;
    info.ModifiedDataSize = inSync ? 0 : onDisk;
    info.PinState = s.pin;
    info.InSyncState = s.inSync;
    info.FileId = int64_t(st.st_ino);
    info.SyncRootFileId = rootIno;
    info.FileIdentityLength = P::ULONG(id.size());
    // Only the part before FileIdentity is copied; the identity bytes are placed at idOff below.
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
    return kHrInvalidArg;
  }
  // `len >= fixed` was checked and idOff lies within the fixed part, so this cannot go negative.
  size_t room = len - idOff;
  size_t n = std::min(room, id.size());
  std::memcpy(static_cast<char*>(buf) + idOff, id.data(), n);
  // Always at least the fixed size. Example: with fixed 64 and idOff 60, a 10-byte identity gives
  // 70 and a 2-byte one gives 64.
  if (returned) *returned = DWORD(std::max(fixed, idOff + n));
  // A cut-off identity still fills the buffer as far as it goes, but reports kMoreData.
  return n < id.size() ? kMoreData : kHrOk;
}

HRESULT CloudFilter::SetInSync(P::HANDLE hh, uint32_t state, uint32_t flags, P::USN* usn) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  // Only values up to CF_IN_SYNC_STATE_IN_SYNC are accepted.
  if (state > CF_IN_SYNC_STATE_IN_SYNC) return kHrInvalidArg;
  auto sl = LockState(*h);
  struct stat st;
  State s;
  if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  s.inSync = state;
  // The USN is assigned before the state is written.
  if (usn) *usn = nextUsn_++;
  return StoreState(*h, s);
}

HRESULT CloudFilter::SetPin(P::HANDLE hh, uint32_t pin, uint32_t flags, P::OVERLAPPED* ov) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  // Values up to CF_PIN_STATE_INHERIT are accepted. Recursion is answered with kE_NOTIMPL.
  if (pin > CF_PIN_STATE_INHERIT) return kHrInvalidArg;
  if (flags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY)) return kE_NOTIMPL;
  auto sl = LockState(*h);
  struct stat st;
  State s;
  if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  s.pin = pin;
  // The stored pin attribute bits are made to match the new pin.
  s.attrs = AttributesWithPin(s.attrs, pin);
  HRESULT hr = StoreState(*h, s);
  if (hr == kHrOk) Complete(ov);
  return hr;
}

HRESULT CloudFilter::Dehydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags,
                               P::OVERLAPPED* ov) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  // A length of -1 means to the end of the file (see RangeEnd); any other negative length is
  // refused.
  if (offset < 0 || length < -1) return kHrInvalidArg;
  auto sl = LockState(*h);
  struct stat st;
  State s;
  if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  if (!S_ISREG(st.st_mode)) return kHrInvalidArg;
  // Refusals are checked in this order: always-full, then pinned, then not in sync.
  if (s.flags & kAlwaysFull) return kDehydrationDisallowed;
  if (s.pin == CF_PIN_STATE_PINNED) return kPinned;
  if (s.inSync != CF_IN_SYNC_STATE_IN_SYNC) return kNotInSync;
  int64_t end = RangeEnd(offset, length, st.st_size);
  if (HRESULT hr = PunchLocked(*h, s, offset, end); hr != kHrOk) return hr;
  // Recorded as a FILETIME of now, even when the range turned out empty.
  s.lastDehydration = TimeToFiletime(std::chrono::system_clock::now());
  HRESULT hr = StoreState(*h, s);
  if (hr == kHrOk) Complete(ov);
  return hr;
}

DWORD CloudFilter::OpenForInfo(P::PCWSTR path, P::HANDLE* out) {
  if (!path || !out) return R::kInvalidParameter;
  std::string p = text::FromUTF16Z(path);
  // Asking only to synchronise opens no data on Windows: it needs no read
  // access and neither shares nor breaks anything (O_PATH breaks no lease).
  int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  // Heap-allocated. pathOnly routes attribute and time calls through the descriptor's proc path. 0
  // means success.
  auto* h = new SHandle;
  h->fd = fd;
  h->pathOnly = true;
  *out = h;
  return 0;
}

DWORD CloudFilter::FileInformation(P::HANDLE hh, P::BY_HANDLE_FILE_INFORMATION* out) {
  HandleUse use(hh);
  if (use.status() != kHrOk) {
    // kE_HANDLE maps to an invalid handle; any other failed status is reported as an oplock handle
    // closed.
    return use.status() == kE_HANDLE ? R::kInvalidHandle : R::kOplockHandleClosed;
  }
  SHandle* h = use.get();
  if (!out) return R::kInvalidParameter;
  struct stat st;
  if (fstat(h->fd, &st) < 0) return Win32FromErrno(errno);
  State s;
  {
    auto sl = LockState(st);
    // State that cannot be read or parsed is shown as a plain item rather than failing the call.
    if (LoadState(*h, st, s, !Busy(st)) != kHrOk) s = State{};
  }
  uint32_t a = VisibleAttributes(s, st);
  // Converts a timespec to a FILETIME split into its low and high 32 bits.
  auto ft = [](const timespec& ts) {
    auto t = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                             std::chrono::nanoseconds(ts.tv_nsec)));
    uint64_t v = uint64_t(TimeToFiletime(t));
    return P::FILETIME{uint32_t(v), uint32_t(v >> 32)};
  };
  *out = {};
  out->dwFileAttributes = a;
  out->ftCreationTime = ft(st.st_mtim);  // Linux keeps no portable birth time here
  out->ftLastAccessTime = ft(st.st_atim);
  out->ftLastWriteTime = ft(st.st_mtim);
  out->dwVolumeSerialNumber = DWORD(st.st_dev);
  // Only regular files report a size; directories and others show 0.
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  out->nFileSizeHigh = DWORD(size >> 32);
  out->nFileSizeLow = DWORD(size);
  out->nNumberOfLinks = DWORD(st.st_nlink);
  out->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
  out->nFileIndexLow = DWORD(st.st_ino);
  return 0;
}

errx::Result<uint32_t> CloudFilter::GetAttributes(const std::string& path) {
  SHandle h;
  // O_PATH needs no read permission on the file itself.
  h.fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (h.fd < 0) return SysError("stat", path, errno);
  h.pathOnly = true;
  struct stat st;
  fstat(h.fd, &st);
  State s;
  HRESULT hr;
  {
    auto sl = LockState(st);
    hr = LoadState(h, st, s, !Busy(st));
  }
  close(h.fd);
  // The failure carries the HRESULT in hex.
  if (hr != kHrOk) return errx::Error::New("read attributes of " + path + ": " + HexHResult(hr));
  return VisibleAttributes(s, st);
}

errx::Error CloudFilter::SetAttributes(const std::string& path, uint32_t attrs) {
  SHandle h;
  h.fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (h.fd < 0) return SysError("chattr", path, errno);
  h.pathOnly = true;
  struct stat st;
  fstat(h.fd, &st);
  HRESULT hr = kHrOk;
  {
    auto sl = LockState(st);
    State s;
    hr = LoadState(h, st, s, !Busy(st));
    // A plain item is left untouched, and the call still succeeds.
    if (hr == kHrOk && s.placeholder) {
      constexpr uint32_t kComputed =
          kAttrDirectory | kAttrRecallOnDataAccess;
      // The directory and recall bits are computed (see VisibleAttributes), so the caller cannot
      // set them. The stored directory bit is kept.
      s.attrs = (attrs & ~kComputed) | (s.attrs & kAttrDirectory);
      uint32_t pin = PinFromAttributes(s.attrs);
      // New attributes with a pin bit set that pin. Attributes with no pin bit clear a stored
      // pinned or unpinned state to unspecified, while other stored pins (excluded, inherit) are
      // kept.
      if (pin != CF_PIN_STATE_UNSPECIFIED || s.pin == CF_PIN_STATE_PINNED ||
          s.pin == CF_PIN_STATE_UNPINNED) {
        s.pin = pin;
      }
      hr = StoreState(h, s);
    }
  }
  close(h.fd);
  if (hr != kHrOk) return errx::Error::New("set attributes of " + path + ": " + HexHResult(hr));
  return {};
}

// Frees the blocks of [b, e) and forgets them as on disk. Keeps mtime.
HRESULT CloudFilter::PunchLocked(SHandle& h, State& s, int64_t b, int64_t e) {
  // An empty or inverted range does nothing.
  if (b >= e) return kHrOk;
  struct stat st;
  if (fstat(h.fd, &st) < 0) return FromErrno(errno);
  // A program that has the file open would read what goes as zeros.
  if (InUseByOthers(h)) return kInUse;
  // Programs are made to wait for (or kept from) the data before it goes.
  State next = s;
  next.onDisk.Remove(b, e);
  UpdateGuard(h, st, next);
  s.lockedMode = next.lockedMode;
  int fd = WritableFd(h);
  if (fd < 0) return FromErrno(errno);
  // Linux requires PUNCH_HOLE to be combined with KEEP_SIZE, so the file length stays the same.
  int r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, b, e - b);
  int err = errno;
  timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = st.st_mtim;
  futimens(fd, ts);
  close(fd);
  if (r < 0) return FromErrno(err);
  s.onDisk.Remove(b, e);
  return kHrOk;
}

void CloudFilter::SetTimes(SHandle& h, const P::FILE_BASIC_INFO& b) {
  // Only the access and write times are applied; the creation and change times in FILE_BASIC_INFO
  // are not used. Failures are ignored.
  timespec ts[2] = {FiletimeToTimespec(b.LastAccessTime), FiletimeToTimespec(b.LastWriteTime)};
  if (h.pathOnly) {
    utimensat(AT_FDCWD, ProcPath(h.fd).c_str(), ts, 0);
  } else {
    futimens(h.fd, ts);
  }
}

HRESULT CloudFilter::CreateOne(const std::string& base, P::CF_PLACEHOLDER_CREATE_INFO& e) {
  std::string name = text::FromUTF16Z(e.RelativeFileName);
  // kNotAName covers input that is a path rather than a single name; bad or over-long names are
  // kInvalidName.
  switch (names::Check(name)) {
    case names::Verdict::kOk:
      break;
    case names::Verdict::kNotAName:
      return kInvalidRequest;  // a path, not a name
    case names::Verdict::kInvalid:
    case names::Verdict::kTooLong:
      return kInvalidName;
  }
  if (e.FileIdentityLength > 0 && !e.FileIdentity) return kHrInvalidArg;
  if (e.FileIdentityLength > kMaxIdentity) return kMetadataTooLarge;
  if (e.FsMetadata.FileSize < 0) return kHrInvalidArg;
  // Avoids a double slash when the base is "/".
  std::string full = base == "/" ? "/" + name : base + "/" + name;
  std::string dir = Parent(full);
  // Whether a folder or a file is made depends only on the caller's directory attribute bit.
  bool isDir = e.FsMetadata.BasicInfo.FileAttributes & kAttrDirectory;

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
  // The folder's path is hashed to a stripe. One mutex guards both the name index and creation for
  // every folder in that stripe, so two creations in the same folder run one at a time.
  const size_t stripe = Stripes::Index(std::hash<std::string>{}(dir));
  std::lock_guard<std::mutex> dl(dirLocks_.At(stripe));
  NameIndex& names = names_[stripe];
  // Windows compares names without letter case: "Report.txt" is taken when
  // "report.TXT" exists.
  if (auto other = names.Clash(dir, name); other && *other != name) {
    struct stat ost;
    std::string otherPath = dir + "/" + *other;
    // SUPERSEDE replaces only a file with a file; a folder on either side always clashes.
    bool replace = (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE) && !isDir &&
                   lstat(otherPath.c_str(), &ost) == 0 && !S_ISDIR(ost.st_mode);
    if (!replace) return kAlreadyExists;
    if (unlink(otherPath.c_str()) < 0 && errno != ENOENT) return FromErrno(errno);
    // The index entry is dropped even if creation then fails; the folder's changed mtime then
    // makes Fresh re-read it.
    names.Forget(dir, *other);
  }
  HRESULT made = CreateEntry(dir, full, isDir, e, s);
  if (made == kHrOk) names.Added(dir, name);
  if (made == kHrOk && isDir) WatchNewFolder(full);
  return made;
}

HRESULT CloudFilter::CreateEntry(const std::string& dir, const std::string& full, bool isDir,
                                 const P::CF_PLACEHOLDER_CREATE_INFO& e, State& s) {
  SHandle h;
  if (isDir) {
    // 0777 is narrowed by the process umask.
    if (mkdir(full.c_str(), 0777) < 0) return FromErrno(errno);
    h.fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (h.fd < 0) return FromErrno(errno);
    // The folder is visible already: no one reads its state half made.
    auto sl = LockState(h);
    HRESULT hr = StoreIdentity(h, e.FileIdentity, e.FileIdentityLength);
    // Times are set before the state is stored, so the recorded mtime is the caller's and
    // DetectChange compares against it.
    SetTimes(h, e.FsMetadata.BasicInfo);
    if (hr == kHrOk) hr = StoreState(h, s);
    close(h.fd);
    return hr;
  }
  // An unnamed file gets its size, times and state first and is then
  // linked in one step: no one sees a half-made placeholder, even after a
  // crash.
  bool linked = false;
  // O_TMPFILE makes an unnamed file in `dir` that vanishes on close unless linked.
  h.fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (h.fd < 0) {
    // EOPNOTSUPP (file system without O_TMPFILE) and EISDIR (a kernel without it) fall back to
    // creating the file under its final name.
    if (errno != EOPNOTSUPP && errno != EISDIR) return FromErrno(errno);
    int flags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
    h.fd = open(full.c_str(), flags, 0666);
    // With SUPERSEDE an existing name is removed and creation is retried once.
    if (h.fd < 0 && errno == EEXIST && (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE)) {
      unlink(full.c_str());
      h.fd = open(full.c_str(), flags, 0666);
    }
    if (h.fd < 0) return FromErrno(errno);
    linked = true;
  }
  // Only a file made under its name can be seen before it is complete.
  std::unique_lock<std::mutex> sl;
  if (linked) sl = LockState(h);
  HRESULT hr = kHrOk;
  // The length is set without writing data, so the file starts as a hole of FileSize bytes.
  if (ftruncate(h.fd, e.FsMetadata.FileSize) < 0) hr = FromErrno(errno);
  if (hr == kHrOk) hr = StoreIdentity(h, e.FileIdentity, e.FileIdentityLength);
  if (hr == kHrOk) {
    // As for folders, times come before the state so StoreState records the caller's mtime.
    SetTimes(h, e.FsMetadata.BasicInfo);
    hr = StoreState(h, s);
  }
  struct stat st;
  // The guard is set before the file gains a name.
  if (hr == kHrOk && fstat(h.fd, &st) == 0) UpdateGuard(h, st, s);  // before anyone can open it
  if (hr == kHrOk && !linked) {
    std::string proc = ProcPath(h.fd);
    // linkat on the proc path with AT_SYMLINK_FOLLOW gives the unnamed file its name; it fails
    // with EEXIST if the name is taken.
    int r = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW);
    if (r < 0 && errno == EEXIST && (e.Flags & CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE)) {
      struct stat old;
      // With SUPERSEDE, only an existing non-directory is removed before the single retry.
      if (lstat(full.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) unlink(full.c_str());
      r = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, full.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (r < 0) hr = FromErrno(errno);
  }
  // A file made under its name is removed on failure; an unnamed one disappears with its
  // descriptor.
  if (hr != kHrOk && linked) unlink(full.c_str());
  close(h.fd);
  return hr;
}

std::optional<std::string> NameIndex::Clash(const std::string& dir, const std::string& name) {
  // Returns the spelling already present for the folded name, or nullopt when the folder cannot be
  // read or holds no such name.
  Dir* d = Fresh(dir);
  if (!d) return std::nullopt;
  auto it = d->byFold.find(names::Fold(name));
  if (it == d->byFold.end()) return std::nullopt;
  return it->second;
}

// Only a folder already in the cache is updated. Its new mtime is recorded so this change does not
// force a re-read; an uncached folder is left to Fresh.
void NameIndex::Added(const std::string& dir, const std::string& name) {
  for (auto& d : dirs_) {
    if (d.path != dir) continue;
    d.byFold[names::Fold(name)] = name;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) d.mtime = st.st_mtim;
    return;
  }
}

// The mtime is not refreshed here; a later Added, or a re-read in Fresh, brings the entry up to
// date.
void NameIndex::Forget(const std::string& dir, const std::string& name) {
  for (auto& d : dirs_) {
    if (d.path == dir) d.byFold.erase(names::Fold(name));
  }
}

// A cached folder is reused only while its device, inode and mtime all match the live stat. A hit
// moves to the front; a stale entry is erased and the folder re-listed.
NameIndex::Dir* NameIndex::Fresh(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) < 0) return nullptr;
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->path != dir) continue;
    if (it->dev == st.st_dev && it->ino == st.st_ino && it->mtime.tv_sec == st.st_mtim.tv_sec &&
        it->mtime.tv_nsec == st.st_mtim.tv_nsec) {
      dirs_.splice(dirs_.begin(), dirs_, it);  // most recent first
      return &dirs_.front();
    }
    dirs_.erase(it);
    break;
  }
  DIR* dp = opendir(dir.c_str());
  if (!dp) return nullptr;
  Dir d{dir, st.st_dev, st.st_ino, st.st_mtim, {}};
  // Every name except "." and ".." is indexed by its folded form; a later name with the same fold
  // overwrites an earlier one.
  while (dirent* de = readdir(dp)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    d.byFold[names::Fold(n)] = std::string(n);
  }
  closedir(dp);
  dirs_.push_front(std::move(d));
  // At most kMaxDirs folders are kept, and the least recently used one at the back is dropped.
  if (dirs_.size() > kMaxDirs) dirs_.pop_back();
  return &dirs_.front();
}

}  // namespace cfapi::standin::impl

namespace cfapi::standin {

using namespace impl;

// The state a listing shows, read with one call on the entry's path (no
// open, no climb to the root). Either the state is read, or the entry is no
// placeholder (false), or it cannot be told (nullopt).
static std::optional<bool> ListedState(const std::string& path, const struct stat& st, State& s) {
  // The fast read holds 1024 bytes; a longer state fails with ERANGE and takes the slow path
  // below.
  char buf[1024];
  ssize_t n = lgetxattr(path.c_str(), kStateXattr, buf, sizeof buf);
  std::string v;
  if (n >= 0) {
    v.assign(buf, size_t(n));
  } else if (errno == ENODATA) {
    // No state attribute: the entry is no placeholder, and `s` is left untouched.
    return false;
  } else {
    // A long state, or one the stand-in must let itself in to read (a
    // placeholder made unreadable until hydrated): the slow way.
    SHandle h;
    // O_NOFOLLOW with O_PATH opens a final link itself rather than its target. XGet then falls
    // back to LockedGet on EACCES.
    h.fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (h.fd < 0) return std::nullopt;
    h.pathOnly = true;
    n = XGet(h, kStateXattr, v);
    // errno is saved before close can change it.
    int e = errno;
    close(h.fd);
    if (n < 0) return e == ENODATA ? std::optional<bool>(false) : std::nullopt;
  }
  // Corrupt state still marks a placeholder; its state is unknown.
  if (!Parse(v, s)) {
    s = State{};
    s.placeholder = true;
    return true;
  }
  // Here changes are always checked, so a listing shows outside writes as not in sync and fully on
  // disk.
  DetectChange(st, s);
  return true;
}

ListedAttributes ListingAttributes(const std::string& path, const struct stat& st) {
  ListedAttributes out;
  // Links are shown as reparse points with the symlink tag, and their state is never read.
  if (S_ISLNK(st.st_mode)) {
    out.attributes = kAttrReparsePoint;
    out.reparseTag = kSymlinkTag;
    return out;
  }
  State s;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    // An optional<bool> tests for presence, so only nullopt resets `s`. A false result leaves `s`
    // as declared, which ListedState did not touch; types other than files and folders keep the
    // default State.
    if (!ListedState(path, st, s)) s = State{};
  }
  out.attributes = VisibleAttributes(s, st);
  if (!s.placeholder) return out;
  // Every placeholder gets the cloud tag. The in-sync, partial and sync-root bits are added from
  // its state, its on-disk bytes and the root mark.
  out.attributes |= kAttrReparsePoint;
  out.reparseTag = kCloudTag;
  if (s.inSync == CF_IN_SYNC_STATE_IN_SYNC) out.reparseTag |= kCloudTagInSync;
  if (S_ISREG(st.st_mode) && s.onDisk.Total() < st.st_size) out.reparseTag |= kCloudTagPartial;
  if (S_ISDIR(st.st_mode) && PathHasXattr(path, kSyncRootXattr)) {
    out.reparseTag |= kCloudTagSyncRoot;
  }
  return out;
}

}  // namespace cfapi::standin

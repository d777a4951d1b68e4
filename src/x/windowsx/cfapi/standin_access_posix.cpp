// The cloud-filter stand-in: programs' reads and writes of a placeholder's
// missing data (see standin.h).
//
// On Windows any program's read or write of a range that is not on disk
// waits while the connected provider transfers it (with the full hydration
// policy, the whole file), and fails when the provider fails, falls silent or
// is not there; when the program gives up, the provider is told to cancel.
//
// Fetch mode: fanotify pre-content events do the same here. Every placeholder
// file with data missing carries a FAN_PRE_ACCESS mark; a program's access
// waits in the kernel while a stand-in thread asks the fetch-data callback,
// writes what the provider transfers through the event's own descriptor
// (which raises no event) and lets the program go on, or fails its call with
// EIO. The thread the program waits in is watched (a pidfd): when it ends,
// the fetch is cancelled. The stand-in's own descriptors of marked files are
// taken from such events too ("quiet"), so that its writes never wait for
// itself.
//
// Reads alone are not enough: a placeholder with data missing is one hole,
// and cp, tar --sparse and any program that asks SEEK_DATA copy holes as
// zeros without reading. So the mark also holds FAN_OPEN_PERM: with the full
// hydration policy, another program's open brings the whole file first (an
// open that truncates it brings nothing); the client's own opens go through
// at once, its reads wait as any program's do.
//
// Refuse mode, where fanotify cannot do this (no privilege, an older kernel,
// a file system without pre-content events): a placeholder file with data
// missing gets mode 0 (its own mode kept in its state) until hydrated
// explicitly, so that no program reads it as zeros (but root's, which ignore
// the mode). Its owner cannot read its extended attributes then either: the
// stand-in lets itself in for a moment and keeps what it read.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "x/windowsx/cfapi/standin_internal.h"

namespace cfapi::standin::impl {

namespace {

// Newer than the system's headers (Linux 6.14).
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
constexpr uint8_t kInfoTypeRange = 6;
struct InfoRange {
  fanotify_event_info_header hdr;
  uint32_t pad;
  uint64_t offset;
  uint64_t count;
};
constexpr uint32_t DenyWith(int err) { return FAN_DENY | (uint32_t(err & 0xff) << 24); }
constexpr unsigned kPidfdThread = O_EXCL;  // PIDFD_THREAD (Linux 6.9)
constexpr uint64_t kMarkMask = FAN_PRE_ACCESS | FAN_OPEN_PERM;

using Key = std::pair<dev_t, ino_t>;
Key KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

pid_t ThreadId() { return pid_t(syscall(SYS_gettid)); }

// Whether the root holding `path` asks for the whole file at every access.
bool FullHydration(const std::string& path) {
  std::string root = RegisteredRootOf(path);
  if (root.empty()) return true;
  char buf[1024];
  ssize_t n = lgetxattr(root.c_str(), kSyncRootXattr, buf, sizeof buf - 1);
  if (n < 0) return true;
  std::string text(buf, size_t(n));
  auto at = text.find("hydration=");
  if (at == std::string::npos) return true;
  int primary = std::atoi(text.c_str() + at + 10);
  return primary == CF_HYDRATION_POLICY_FULL || primary == CF_HYDRATION_POLICY_ALWAYS_FULL;
}

// Whether thread `tid` is one of this process's.
bool OwnThread(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Whether thread `tid`, waiting in an open, opens its file to truncate it
// (its system call and arguments from /proc). False when that cannot be
// told: an io_uring open, an unknown call.
bool OpensTruncating(pid_t tid) {
  std::string proc = "/proc/" + std::to_string(tid);
  char buf[256];
  int fd = open((proc + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  long nr = -1;
  unsigned long long arg[3] = {};
  if (std::sscanf(buf, "%ld %llx %llx %llx", &nr, &arg[0], &arg[1], &arg[2]) != 4) return false;
  uint64_t flags = 0;
  switch (nr) {
#ifdef SYS_creat
    case SYS_creat:
      return true;
#endif
#ifdef SYS_open
    case SYS_open:
      flags = arg[1];
      break;
#endif
    case SYS_openat:
      flags = arg[2];
      break;
#ifdef SYS_openat2
    case SYS_openat2: {
      // struct open_how begins with the flags, in the caller's memory.
      int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      if (mem < 0) return false;
      bool got = pread(mem, &flags, sizeof flags, off_t(arg[2])) == ssize_t(sizeof flags);
      close(mem);
      if (!got) return false;
      break;
    }
#endif
    default:
      return false;
  }
  return (flags & O_TRUNC) != 0;  // also with O_RDONLY, which Linux truncates too
}

}  // namespace

struct CloudFilter::Access {
  std::mutex mu;  // everything below
  bool decided = false;
  OnAccessInfo info;
  int fan = -1;
  int wake = -1;
  std::set<Key> marked;
  bool warnedMark = false;
  // Threads taking a quiet descriptor: the reader hands the event's over.
  std::unordered_map<pid_t, int*> captures;
  // Programs waiting for data, per file.
  struct Waiter {
    int fd;     // the event's descriptor, answered through
    int pidfd;  // the waiting thread, or -1
    pid_t tid;  // that thread
  };
  struct Fetch {
    std::vector<Waiter> waiters;
    std::shared_ptr<Request> req;  // once asked
    int64_t start = 0, end = 0;
    bool aborted = false;
  };
  std::map<Key, Fetch> fetches;
  std::vector<int> pidfdsToClose;  // by the reader, which polls them
  // Refuse mode: the stand-in's xattrs of files made unreadable.
  struct Locked {
    int64_t mtimeNs;
    std::map<std::string, std::string> xattrs;
  };
  std::map<Key, Locked> locked;
  // Files the stand-in holds a write lease on: their marks lack
  // FAN_OPEN_PERM meanwhile (the reader's descriptor of an open event
  // would break the lease and wait for it).
  std::set<Key> leases;

  void Respond(int fd, uint32_t response) {
    fanotify_response r{fd, response};
    if (write(fan, &r, sizeof r) < 0 && errno == EINVAL && response != FAN_ALLOW) {
      r.response = FAN_DENY;  // no error number in denials before Linux 6.14
      (void)!write(fan, &r, sizeof r);
    }
  }
  void Wake() {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
};

CloudFilter::Access& CloudFilter::A() {
  Access* a = access_;
  if (a) return *a;
  std::lock_guard<std::mutex> l(mu_);
  a = access_;
  if (!a) {
    a = new Access();  // lives as long as the filter
    access_ = a;
  }
  return *a;
}

OnAccessInfo CloudFilter::AccessMode() {
  Access& a = A();
  std::unique_lock<std::mutex> l(a.mu);
  if (a.decided) return a.info;
  a.decided = true;
  int fan = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID |
                              FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                          O_RDWR | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) {
    a.info = {OnAccess::Refuse,
              std::string("fanotify pre-content events unavailable: ") + std::strerror(errno)};
  } else {
    a.fan = fan;
    a.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    a.info = {OnAccess::Fetch, ""};
    std::thread([this] { ReadAccessEvents(); }).detach();  // lives as long as the filter
  }
  if (a.info.mode == OnAccess::Refuse) {
    std::fprintf(stderr,
                 "cloud-filter stand-in: placeholders with data missing are unreadable until "
                 "hydrated (%s)\n",
                 a.info.why.c_str());
  }
  return a.info;
}

int CloudFilter::QuietOpen(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // Made unreadable (Refuse mode): its owner lets itself in.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 &&
        st.st_uid == geteuid()) {
      std::lock_guard<std::mutex> l(A().mu);
      chmod(path.c_str(), 0600);
      fd = open(path.c_str(), flags | O_CLOEXEC);
      int e = errno;
      chmod(path.c_str(), 0);
      errno = e;
    }
  }
  if (fd < 0) return fd;
  Access& a = A();
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return fd;
  int quiet = -1;
  pid_t tid = ThreadId();
  {
    std::lock_guard<std::mutex> l(a.mu);
    if (a.fan < 0 || !a.marked.count(KeyOf(st))) return fd;
    a.captures[tid] = &quiet;
  }
  // The read raises an event, which the reader answers by handing over its
  // descriptor; the read itself is let through.
  char byte;
  (void)!pread(fd, &byte, 1, 0);
  {
    std::lock_guard<std::mutex> l(a.mu);
    a.captures.erase(tid);
  }
  if (quiet < 0) return fd;  // not marked after all
  close(fd);
  if (!(flags & O_NONBLOCK)) fcntl(quiet, F_SETFL, fcntl(quiet, F_GETFL) & ~O_NONBLOCK);
  return quiet;
}

void CloudFilter::UpdateGuard(const SHandle& h, const struct stat& st, State& s) {
  bool missing =
      s.placeholder && S_ISREG(st.st_mode) && st.st_size > 0 && !s.onDisk.Covers(0, st.st_size);
  Access& a = A();
  OnAccessInfo mode = AccessMode();
  std::string proc = ProcPath(h.fd);
  bool marked = false;
  if (mode.mode == OnAccess::Fetch) {
    std::lock_guard<std::mutex> l(a.mu);
    if (missing) {
      // Always asked of the kernel: the set may remember an inode number
      // of a file deleted since (its mark went with it).
      uint64_t mask = a.leases.count(KeyOf(st)) ? FAN_PRE_ACCESS : kMarkMask;
      marked = fanotify_mark(a.fan, FAN_MARK_ADD, mask, AT_FDCWD, proc.c_str()) == 0;
      if (marked) {
        a.marked.insert(KeyOf(st));
      } else if (!a.warnedMark) {
        a.warnedMark = true;
        std::fprintf(stderr,
                     "cloud-filter stand-in: %s has no pre-content events (%s); placeholders "
                     "there with data missing are unreadable until hydrated\n",
                     FdPath(h.fd).c_str(), std::strerror(errno));
      }
    } else if (a.marked.erase(KeyOf(st))) {
      fanotify_mark(a.fan, FAN_MARK_REMOVE, kMarkMask, AT_FDCWD, proc.c_str());
    }
  }
  // Without a mark (Refuse mode, or a file system without pre-content
  // events), the file is made unreadable instead.
  bool lock = missing && !marked;
  if (lock && s.lockedMode < 0) {
    std::string identity = LoadIdentity(h);
    s.lockedMode = int32_t(st.st_mode & 07777);
    if (StoreState(h, s) != kHrOk) return;
    std::lock_guard<std::mutex> l(a.mu);
    Access::Locked entry{MtimeNs(st), {{kStateXattr, Format(s)}}};
    if (!identity.empty()) entry.xattrs[kIdentityXattr] = identity;
    if (chmod(proc.c_str(), 0) == 0) a.locked[KeyOf(st)] = std::move(entry);
  } else if (!lock && s.lockedMode >= 0) {
    {
      std::lock_guard<std::mutex> l(a.mu);
      if (chmod(proc.c_str(), mode_t(s.lockedMode)) != 0) return;
      a.locked.erase(KeyOf(st));
    }
    s.lockedMode = -1;
    StoreState(h, s);
  }
}

void CloudFilter::LeaseHeld(int fd, bool held) {
  Access* a = access_;
  struct stat st;
  if (!a || fstat(fd, &st) < 0) return;
  std::lock_guard<std::mutex> l(a->mu);
  if (a->fan < 0) return;
  Key k = KeyOf(st);
  bool changed = held ? a->leases.insert(k).second : a->leases.erase(k) > 0;
  if (changed && a->marked.count(k)) {
    fanotify_mark(a->fan, held ? FAN_MARK_REMOVE : FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                  ProcPath(fd).c_str());
  }
}

// Whether `h` is a file made unreadable that this process owns (the owner
// may let itself in); st is filled in. errno is EACCES when not.
static bool OwnLocked(const SHandle& h, struct stat& st) {
  if (fstat(h.fd, &st) == 0 && (st.st_mode & 07777) == 0 && st.st_uid == geteuid()) return true;
  errno = EACCES;
  return false;
}

ssize_t CloudFilter::LockedGet(const SHandle& h, const char* name, std::string& out) {
  struct stat st;
  if (!OwnLocked(h, st)) return -1;
  Access& a = A();
  std::lock_guard<std::mutex> l(a.mu);
  auto it = a.locked.find(KeyOf(st));
  if (it == a.locked.end() || it->second.mtimeNs != MtimeNs(st)) {
    // Let itself in for a moment, read its own attributes and keep them.
    std::string proc = ProcPath(h.fd);
    Access::Locked entry{MtimeNs(st), {}};
    chmod(proc.c_str(), 0400);
    for (const char* n : {kStateXattr, kIdentityXattr}) {
      std::string v(8192, '\0');
      ssize_t got = getxattr(proc.c_str(), n, v.data(), v.size());
      if (got >= 0) entry.xattrs[n] = v.substr(0, size_t(got));
    }
    chmod(proc.c_str(), 0);
    it = a.locked.insert_or_assign(KeyOf(st), std::move(entry)).first;
  }
  auto v = it->second.xattrs.find(name);
  if (v == it->second.xattrs.end()) {
    errno = ENODATA;
    return -1;
  }
  out = v->second;
  return ssize_t(out.size());
}

int CloudFilter::LockedSet(const SHandle& h, const char* name, const void* v, size_t n) {
  struct stat st;
  if (!OwnLocked(h, st)) return -1;
  Access& a = A();
  std::lock_guard<std::mutex> l(a.mu);
  std::string proc = ProcPath(h.fd);
  chmod(proc.c_str(), 0200);
  int r = v ? setxattr(proc.c_str(), name, v, n, 0) : removexattr(proc.c_str(), name);
  int e = errno;
  chmod(proc.c_str(), 0);
  auto it = a.locked.find(KeyOf(st));
  if (r == 0 && it != a.locked.end()) {
    if (v) {
      it->second.xattrs[name] = std::string(static_cast<const char*>(v), n);
    } else {
      it->second.xattrs.erase(name);
    }
  }
  errno = e;
  return r;
}

void CloudFilter::GuardTree(const std::string& root) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* dp = opendir(d.c_str());
    if (!dp) continue;
    while (dirent* de = readdir(dp)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      std::string p = d == "/" ? "/" + std::string(n) : d + "/" + std::string(n);
      SHandle h;
      h.fd = open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      h.pathOnly = true;
      if (h.fd < 0) continue;
      struct stat st;
      if (fstat(h.fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
          stack.push_back(p);
        } else if (S_ISREG(st.st_mode) && PathHasXattr(p, kStateXattr)) {
          auto sl = LockState(st);
          State s;
          if (LoadState(h, st, s, !Busy(st)) == kHrOk) UpdateGuard(h, st, s);
        }
      }
      close(h.fd);
    }
    closedir(dp);
  }
}

void CloudFilter::ForgetMarks() {
  Access* a = access_;
  if (!a) return;
  std::lock_guard<std::mutex> l(a->mu);
  if (a->fan >= 0) fanotify_mark(a->fan, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  a->marked.clear();
  a->locked.clear();
}

void CloudFilter::ReadAccessEvents() {
  Access& a = A();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::vector<pollfd> fds = {{a.fan, POLLIN, 0}, {a.wake, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> l(a.mu);
      for (int fd : a.pidfdsToClose) close(fd);
      a.pidfdsToClose.clear();
      for (auto& [k, f] : a.fetches) {
        for (auto& w : f.waiters) {
          if (w.pidfd >= 0) fds.push_back({w.pidfd, POLLIN, 0});
        }
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents) {
      uint64_t v;
      (void)!read(a.wake, &v, sizeof v);
    }
    // A waiting thread that ended (killed while it waited): its program gave
    // up on the data.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::lock_guard<std::mutex> l(a.mu);
      for (auto& [k, f] : a.fetches) {
        auto it = std::find_if(f.waiters.begin(), f.waiters.end(),
                               [&](const Access::Waiter& w) { return w.pidfd == fds[i].fd; });
        if (it == f.waiters.end()) continue;
        a.Respond(it->fd, FAN_ALLOW);  // no one waits for the answer any more
        close(it->fd);
        a.pidfdsToClose.push_back(it->pidfd);
        f.waiters.erase(it);
        if (f.waiters.empty() && !f.aborted) {
          f.aborted = true;
          if (f.req) {
            std::lock_guard<std::mutex> rl(mu_);
            FinishLocked(*f.req, Outcome::Aborted);
          }
        }
        break;
      }
    }
    if (!fds[0].revents) continue;
    for (;;) {
      ssize_t n = read(a.fan, buf.data(), buf.size());
      if (n <= 0) break;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data());
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
        int64_t offset = 0, count = -1;
        for (size_t off = m->metadata_len; off < m->event_len;) {
          auto* hdr =
              reinterpret_cast<fanotify_event_info_header*>(reinterpret_cast<char*>(m) + off);
          if (hdr->len == 0) break;
          if (hdr->info_type == kInfoTypeRange) {
            auto* r = reinterpret_cast<InfoRange*>(hdr);
            offset = int64_t(r->offset);
            count = int64_t(r->count);
          }
          off += hdr->len;
        }
        OnAccessEvent(m->fd, pid_t(m->pid), offset, count, (m->mask & FAN_OPEN_PERM) != 0);
      }
    }
  }
}

void CloudFilter::OnAccessEvent(int fd, pid_t tid, int64_t offset, int64_t count, bool opening) {
  Access& a = A();
  if (opening && OwnThread(tid)) {
    // The client's own open (an upload, a state check, the stand-in itself):
    // its reads wait if they must. Answered before anything is locked, so
    // that an open made while holding a lock never waits for this thread.
    // Closed before the answer, as below.
    close(fd);
    a.Respond(fd, FAN_ALLOW);
    return;
  }
  if (!opening) {
    std::lock_guard<std::mutex> l(a.mu);
    auto c = a.captures.find(tid);
    if (c != a.captures.end()) {
      *c->second = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      // Closed before the answer, so that the taker's descriptor is the
      // only one open when the read returns (an exclusive open counts them).
      close(fd);
      a.Respond(fd, FAN_ALLOW);
      return;
    }
  }
  auto answer = [&](uint32_t response) {
    a.Respond(fd, response);
    close(fd);
  };
  struct stat st;
  SHandle h;
  h.fd = fd;
  State s;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || LoadState(h, st, s, !Busy(st)) != kHrOk ||
      !s.placeholder) {
    return answer(FAN_ALLOW);
  }
  std::string path = FdPath(fd);
  int64_t start = 0, end = st.st_size;
  if (opening && (!FullHydration(path) || OpensTruncating(tid))) {
    // A partial policy brings only what is read; a truncated file needs
    // nothing.
    return answer(FAN_ALLOW);
  }
  if (!opening && !FullHydration(path) && count > 0) {
    start = std::min(offset, int64_t(st.st_size));
    end = RangeEnd(start, count, st.st_size);
  }
  if (AlignedGaps(s.onDisk, start, end, st.st_size).empty()) {
    if (s.onDisk.Covers(0, st.st_size)) {
      std::lock_guard<std::mutex> l(a.mu);
      if (a.marked.erase(KeyOf(st))) {
        fanotify_mark(a.fan, FAN_MARK_REMOVE, kMarkMask, AT_FDCWD, ProcPath(fd).c_str());
      }
    }
    return answer(FAN_ALLOW);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    auto conn = ConnFor(path);
    if (!conn || !conn->Callback(CF_CALLBACK_TYPE_FETCH_DATA)) {
      return answer(DenyWith(EIO));  // no provider to ask
    }
  }
  int pidfd = int(syscall(SYS_pidfd_open, tid, kPidfdThread));
  std::lock_guard<std::mutex> l(a.mu);
  auto [it, fresh] = a.fetches.try_emplace(KeyOf(st));
  Access::Fetch& f = it->second;
  f.waiters.push_back({fd, pidfd, tid});
  if (fresh || start < f.start || end > f.end) {
    f.start = fresh ? start : std::min(start, f.start);
    f.end = fresh ? end : std::max(end, f.end);
  }
  if (fresh) {
    syncx::Go(threads_, [this, key = KeyOf(st)] { RunAccessFetch(key); });
  }
}

// Fetches what the programs waiting for a file need, then answers them. A
// program that comes while the fetch runs waits for it, and for another one
// when it needs more.
void CloudFilter::RunAccessFetch(std::pair<dev_t, ino_t> key) {
  Access& a = A();
  for (;;) {
    int fd;
    pid_t tid;
    int64_t start, end;
    {
      std::lock_guard<std::mutex> l(a.mu);
      auto& f = a.fetches.at(key);
      if (f.waiters.empty()) {
        a.fetches.erase(key);
        return;
      }
      // A descriptor of its own: a waiter's may be closed meanwhile.
      fd = fcntl(f.waiters.front().fd, F_DUPFD_CLOEXEC, 0);
      tid = f.waiters.front().tid;
      start = f.start;
      end = f.end;
    }
    SHandle h;
    h.fd = fd;
    struct stat st;
    State s;
    bool ok = false;
    if (fstat(fd, &st) == 0 && LoadState(h, st, s, !Busy(st)) == kHrOk) {
      auto gaps = AlignedGaps(s.onDisk, start, end, st.st_size);
      ok = gaps.empty();
      if (!ok) {
        Settings set;
        HRESULT hr;
        auto req = StartFetch(FdPath(fd), st, s, gaps, fcntl(fd, F_DUPFD_CLOEXEC, 0),
                              LoadIdentity(h), CF_CALLBACK_FETCH_DATA_FLAG_NONE, set, hr, tid);
        if (req) {
          {
            std::lock_guard<std::mutex> l(a.mu);
            auto& f = a.fetches.at(key);
            f.req = req;
            if (f.aborted) {
              std::lock_guard<std::mutex> rl(mu_);
              FinishLocked(*req, Outcome::Aborted);
            }
          }
          Outcome out = Wait(*req, set);
          KeepFetched(h, st, *req);
          ok = out == Outcome::Done;
        }
      }
    }
    if (fd >= 0) close(fd);
    // Answer the programs this fetch served; those that came for more go
    // round again.
    std::lock_guard<std::mutex> l(a.mu);
    auto& f = a.fetches.at(key);
    f.req = nullptr;
    bool more = f.end > end || f.start < start;
    std::vector<Access::Waiter> keep;
    for (auto& w : f.waiters) {
      if (more && ok) {
        keep.push_back(w);
        continue;
      }
      a.Respond(w.fd, ok ? FAN_ALLOW : DenyWith(EIO));
      close(w.fd);
      if (w.pidfd >= 0) a.pidfdsToClose.push_back(w.pidfd);
    }
    f.waiters = std::move(keep);
    f.aborted = false;
    a.Wake();
  }
}

}  // namespace cfapi::standin::impl

// The watcher on Linux: inotify, one kernel watch per folder of each tree,
// holding each root's changes as a Windows watch's buffer would.
#include "x/windowsx/watcher/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "x/syncx/select.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/sys/sys.h"
#include "x/windowsx/watcher/internal.h"

namespace windowsx {

namespace {

using namespace watch;

constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr size_t kBufSize = 65536;
// Raw changes read as one batch at most.
constexpr size_t kMaxBatch = 16384;
// Extended attributes that stand in for the shell's volatile properties:
// Windows does not report their changes, so neither do we.
constexpr std::string_view kShellXattrPrefix = "user.vantry.shell.";
// The cloud-filter stand-in's own state (in-sync, ranges on disk) changes on
// every hydration; Windows reports only the attributes a placeholder shows,
// so those are compared instead of the raw state.
constexpr std::string_view kCloudXattrPrefix = "user.vantry.cf.";
// Bound on the remembered attribute signatures.
constexpr size_t kMaxSignatures = 200000;

struct InotifyEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

struct InotifyTask : Watcher::Impl {
  size_t bufferSize = kWatchBufferSize;
  int ifd = -1;
  int wake = -1;

  // A directory added by Add (the Windows watcher's "watch").
  struct Root {
    std::string path;
    dev_t dev;
    ino_t ino;
    uint64_t mask = 0;
    std::map<std::string, uint64_t> names;
  };
  std::vector<std::unique_ptr<Root>> roots;
  std::unordered_map<int, std::string> wdPath;
  std::map<std::string, int> pathWd;  // ordered: subtrees are ranges
  // The events of the batch being handled, per root as a Windows watch's
  // buffer holds them, with the bytes they take there. They go out when the
  // batch is done; a root whose share does not fit loses its share.
  struct Queued {
    const Root* root;
    FSEvent ev;
  };
  std::vector<Queued> batch;
  std::unordered_map<const Root*, size_t> batchBytes;

  using Watcher::Impl::Impl;

  // ---- delivery ----

  // The event for `full` to every root that covers it: the directory-level
  // bits masked by the root's flags, and, for a single-file watch on it, the
  // name's flags masked by nameBits first.
  void Emit(const std::string& full, uint64_t bits, uint64_t nameBits) {
    for (auto& r : roots) {
      if (full == r->path || !Within(full, r->path)) continue;
      if (nameBits && Parent(full) == r->path) {
        auto it = r->names.find(Base(full));
        if (it != r->names.end()) Queue(*r, full, it->second & nameBits);
      }
      Queue(*r, full, bits & r->mask);
    }
  }

  // The bytes a change takes in a Windows watch's buffer: the record header
  // and the name relative to the root in UTF-16, rounded up to 4 bytes.
  static size_t RecordSize(const std::string& full, const std::string& root) {
    size_t units = 0;
    for (size_t i = root.size() + 1; i < full.size(); ++i) {
      auto c = static_cast<unsigned char>(full[i]);
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return (12 + 2 * units + 3) / 4 * 4;
  }

  void Queue(const Root& r, const std::string& full, uint64_t bits) {
    if (bits == 0) return;
    batchBytes[&r] += RecordSize(full, r.path);
    batch.push_back(Queued{&r, FSEvent{full, NewEventOp(bits)}});
  }

  // Hands out the batch: a root whose changes did not fit in its buffer gets
  // one short read instead, as a Windows watch's read completes with 0 bytes.
  void Flush() {
    std::unordered_set<const Root*> lost;
    for (auto& [r, bytes] : batchBytes) {
      if (bufferSize != 0 && bytes > bufferSize) lost.insert(r);
    }
    std::unordered_set<const Root*> told;
    for (auto& q : batch) {
      if (!lost.count(q.root)) {
        SendEvent(q.ev);
      } else if (told.insert(q.root).second) {
        SendError(errx::Error::New(ErrTextShortRead));
      }
    }
    batch.clear();
    batchBytes.clear();
  }

  // ---- kernel watches ----

  void MapWatch(int wd, const std::string& path) {
    auto old = wdPath.find(wd);
    if (old != wdPath.end() && old->second != path) pathWd.erase(old->second);
    wdPath[wd] = path;
    pathWd[path] = wd;
  }

  // Watches one folder. Only a root given to Add may be reached through a
  // symbolic link; inside the tree links are not followed.
  errx::Error WatchOne(const std::string& dir, bool follow = false) {
    int wd = ::inotify_add_watch(ifd, dir.c_str(),
                                 follow ? kInotifyMask & ~IN_DONT_FOLLOW : kInotifyMask);
    if (wd < 0) return ErrnoCallError("inotify_add_watch", errno);
    MapWatch(wd, dir);
    return {};
  }

  // Watches every folder below dir (dir itself is watched already). Each
  // folder is watched before it is reported or listed, so nothing done in
  // it afterwards is missed. With report, everything found is reported as
  // created: it appeared after its folder was reported.
  void ScanTree(const std::string& dir, bool report) {
    std::vector<std::string> stack{dir};
    while (!stack.empty() && !Closing()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      DIR* dp = ::opendir(d.c_str());
      if (!dp) continue;  // vanished meanwhile: its removal is reported
      while (dirent* de = ::readdir(dp)) {
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        std::string child = Join(d, n);
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
          struct stat st {};
          isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) {
          if (auto err = WatchOne(child)) {
            if (!err.Is(ErrFileNotFound())) SendError(errx::Error::Wrap(err, child));
            isDir = false;
          }
        }
        // Known from the start, an item's first shell status is no change.
        Resign(child);
        if (report) Emit(child, kCreate, 0);
        if (isDir) stack.push_back(std::move(child));
      }
      ::closedir(dp);
    }
  }

  // Watches a folder that just appeared; false when it could not be (gone
  // already: its removal or rename follows).
  bool WatchNew(const std::string& dir) {
    auto err = WatchOne(dir);
    if (err && !err.Is(ErrFileNotFound())) SendError(errx::Error::Wrap(err, dir));
    return !err;
  }

  errx::Error AddTree(const std::string& dir, bool report, bool follow = false) {
    if (auto err = WatchOne(dir, follow)) return err;
    ScanTree(dir, report);
    return {};
  }

  bool Covered(const std::string& p) const {
    for (auto& r : roots)
      if (Within(p, r->path)) return true;
    return false;
  }

  // Stops watching dir and its subtree; when a root ends, what another
  // root covers stays watched.
  void DropTree(const std::string& dir, bool keepCovered = false) {
    auto it = pathWd.lower_bound(dir);
    while (it != pathWd.end() && HasPrefix(it->first, dir)) {
      if (!Within(it->first, dir) || (keepCovered && Covered(it->first))) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(ifd, it->second);
      wdPath.erase(it->second);
      it = pathWd.erase(it);
    }
  }

  // A folder renamed inside the tree: its watches and roots follow it.
  void RenameTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = pathWd.lower_bound(from); it != pathWd.end() && HasPrefix(it->first, from);) {
      if (!Within(it->first, from)) {
        ++it;
        continue;
      }
      moved.emplace_back(it->first, it->second);
      it = pathWd.erase(it);
    }
    for (auto& [p, wd] : moved) {
      std::string np = CleanPath(to + p.substr(from.size()));
      wdPath[wd] = np;
      pathWd[np] = wd;
    }
    for (auto& r : roots)
      if (Within(r->path, from)) r->path = CleanPath(to + r->path.substr(from.size()));
  }

  Root* FindRoot(dev_t dev, ino_t ino) {
    for (auto& r : roots)
      if (r->dev == dev && r->ino == ino) return r.get();
    return nullptr;
  }
  void DeleteRoot(Root* root) {
    std::string path = root->path;
    std::erase_if(roots, [&](const auto& r) { return r.get() == root; });
    DropTree(path, true);
  }

  // The directory a path names for a watch: itself, or its folder.
  errx::Error FindDir(const std::string& path, std::string& dir, struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) return ErrnoCallError("stat", errno);
    if (S_ISDIR(st.st_mode)) {
      dir = path;
      return {};
    }
    dir = CleanPath(Parent(path));
    if (::stat(dir.c_str(), &st) != 0) return ErrnoCallError("stat", errno);
    return {};
  }

  errx::Error AddWatch(const std::string& path, uint64_t flags) {
    std::string dir;
    struct stat st {};
    if (auto err = FindDir(path, dir, st)) return err;
    Root* r = FindRoot(st.st_dev, st.st_ino);
    if (!r) {
      auto nr = std::make_unique<Root>();
      nr->path = dir;
      nr->dev = st.st_dev;
      nr->ino = st.st_ino;
      roots.push_back(std::move(nr));
      r = roots.back().get();
      if (auto err = AddTree(dir, false, true)) {
        roots.pop_back();
        return err;
      }
    }
    if (path == dir)
      r->mask |= flags;
    else
      r->names[Base(path)] |= flags;
    return {};
  }

  errx::Error RemWatch(const std::string& path) {
    std::string dir;
    struct stat st {};
    if (auto err = FindDir(path, dir, st)) return err;
    Root* r = FindRoot(st.st_dev, st.st_ino);
    if (!r) return errx::Error::New(std::string(ErrTextNoWatch) + ": " + path);
    if (path == dir)
      r->mask = 0;
    else
      r->names.erase(Base(path));
    if (r->mask == 0 && r->names.empty()) DeleteRoot(r);
    return {};
  }

  // ---- attribute changes ----
  //
  // inotify reports every metadata change as IN_ATTRIB; Windows reports
  // attribute and write-time changes as modifications (Write). What Windows
  // counts is kept in a signature per item: permission bits, modification
  // time and the extended attributes other than the shell's. An IN_ATTRIB
  // that leaves it unchanged (a shell status, a link count, an owner) is not
  // reported.
  std::map<std::string, uint64_t> signatures;  // ordered: subtrees move with a rename

  // The signatures of a renamed item (and of what a folder holds) follow it.
  void MoveSignatures(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, uint64_t>> moved;
    for (auto it = signatures.lower_bound(from);
         it != signatures.end() && HasPrefix(it->first, from);) {
      if (!Within(it->first, from)) {
        ++it;
        continue;
      }
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = signatures.erase(it);
    }
    for (auto& [p, sig] : moved) signatures[p] = sig;
  }

  static std::optional<uint64_t> Signature(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    std::string sig = std::to_string(st.st_mode & 07777) + ":" + std::to_string(st.st_mtim.tv_sec) +
                      "." + std::to_string(st.st_mtim.tv_nsec);
    std::vector<char> names(4096);
    ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0 && errno == ERANGE) {
      n = ::llistxattr(path.c_str(), nullptr, 0);
      if (n > 0) {
        names.resize(static_cast<size_t>(n));
        n = ::llistxattr(path.c_str(), names.data(), names.size());
      }
    }
    std::vector<std::string> list;
    bool hasCloudState = false;
    for (ssize_t off = 0; n > 0 && off < n;) {
      std::string name(names.data() + off);
      off += static_cast<ssize_t>(name.size()) + 1;
      if (name.starts_with(kShellXattrPrefix)) continue;
      if (name.starts_with(kCloudXattrPrefix)) {
        hasCloudState = true;
        continue;
      }
      list.push_back(std::move(name));
    }
    if (hasCloudState) {
      auto attrs = cfapi::standin::GetAttributes(path);
      if (attrs.ok()) sig += ";attrs=" + std::to_string(*attrs);
    }
    std::sort(list.begin(), list.end());
    std::vector<char> val(256);
    for (auto& name : list) {
      ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), val.data(), val.size());
      if (v < 0 && errno == ERANGE) {
        v = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (v > 0) {
          val.resize(static_cast<size_t>(v));
          v = ::lgetxattr(path.c_str(), name.c_str(), val.data(), val.size());
        }
      }
      sig += ";" + name + "=";
      if (v > 0) sig.append(val.data(), static_cast<size_t>(v));
    }
    return std::hash<std::string>{}(sig);
  }

  // Remembers the item's signature; true when it differs from the one known
  // (or none was known).
  bool Resign(const std::string& path) {
    auto sig = Signature(path);
    if (!sig) return false;  // gone: its removal is reported
    if (signatures.size() >= kMaxSignatures) signatures.clear();
    auto [it, inserted] = signatures.try_emplace(path, *sig);
    if (inserted) return true;
    if (it->second == *sig) return false;
    it->second = *sig;
    return true;
  }

  // ---- reading ----

  // Reads what the kernel has; false when nothing was there.
  bool ReadInto(std::vector<InotifyEvent>& out, std::vector<char>& buf) {
    ssize_t n = ::read(ifd, buf.data(), buf.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) SendError(ErrnoCallError("read inotify", errno));
      return false;
    }
    if (n == 0) {
      SendError(errx::Error::New(ErrTextShortRead));
      return false;
    }
    size_t off = 0;
    while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      auto* ev = reinterpret_cast<inotify_event*>(buf.data() + off);
      std::string name(ev->name, ev->len ? ::strnlen(ev->name, ev->len) : 0);
      out.push_back(InotifyEvent{ev->wd, ev->mask, ev->cookie, std::move(name)});
      off += sizeof(inotify_event) + ev->len;
    }
    return true;
  }

  void HandleRead(std::vector<char>& buf) {
    std::vector<InotifyEvent> evs;
    if (!ReadInto(evs, buf)) return;
    // Everything that happened since the last read is one batch, as in a
    // Windows watch's buffer (bounded: past this many changes any buffer has
    // overflowed).
    while (evs.size() < kMaxBatch && ReadInto(evs, buf)) {
    }
    // The two halves of a rename may straddle two reads: when a batch ends
    // on a move-from, wait a moment for its move-to.
    while (!evs.empty() && (evs.back().mask & IN_MOVED_FROM)) {
      pollfd p{ifd, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0 || !ReadInto(evs, buf)) break;
    }
    std::vector<bool> used(evs.size(), false);
    std::unordered_set<int> renamedDirs;
    std::string lastWrite;
    for (size_t i = 0; i < evs.size() && !Closing(); ++i) {
      if (used[i]) continue;
      const InotifyEvent& e = evs[i];
      if (e.mask & IN_Q_OVERFLOW) {
        SendError(errx::Error::New(ErrTextShortRead));
        for (auto& r : roots) AddTree(r->path, false, true);  // folders made meanwhile
        continue;
      }
      auto wit = wdPath.find(e.wd);
      if (wit == wdPath.end()) continue;  // a watch already dropped
      const std::string dir = wit->second;
      const std::string full = Join(dir, e.name);
      const bool isDir = e.mask & IN_ISDIR;
      if (!(e.mask & (IN_MODIFY | IN_ATTRIB))) lastWrite.clear();

      if (e.mask & IN_IGNORED) {
        if (wdPath[e.wd] == dir) {
          pathWd.erase(dir);
          wdPath.erase(e.wd);
        }
      } else if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if ((e.mask & IN_MOVE_SELF) && renamedDirs.count(e.wd)) continue;
        // Only a root is reported here; a folder inside the tree was
        // reported by its parent's watch.
        for (auto& r : roots) {
          if (r->path != dir) continue;
          Flush();  // what came before goes first
          SendEvent(dir, kDeleteSelf);
          DeleteRoot(r.get());
          break;
        }
      } else if (e.mask & IN_CREATE) {
        const bool watched = isDir && WatchNew(full);
        Resign(full);
        Emit(full, kCreate, 0);
        if (watched) ScanTree(full, true);
      } else if (e.mask & IN_DELETE) {
        Emit(full, kDelete, kDeleteSelf);
        DropNameWatch(full);
        if (isDir) DropTree(full);
      } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
        if (e.name.empty()) continue;  // a folder's own copy of what its parent reports
        const bool changed = Resign(full);
        if (!(e.mask & IN_MODIFY) && !changed) continue;
        if (full == lastWrite) continue;  // one write event per burst
        lastWrite = full;
        Emit(full, kModify, kModify);
      } else if (e.mask & IN_MOVED_FROM) {
        size_t j = i + 1;
        while (j < evs.size() && !((evs[j].mask & IN_MOVED_TO) && evs[j].cookie == e.cookie)) ++j;
        auto to = j < evs.size() ? wdPath.find(evs[j].wd) : wdPath.end();
        if (to == wdPath.end()) {
          // Moved out of the tree: gone, as a whole.
          Emit(full, kDelete, kDeleteSelf);
          DropNameWatch(full);
          if (isDir) DropTree(full);
          continue;
        }
        used[j] = true;
        const std::string nfull = Join(to->second, evs[j].name);
        // A folder renamed before its creation was read could not be
        // watched under its first name: watch it under the new one and
        // report what was put in it meanwhile.
        bool unwatched = false;
        if (isDir) {
          auto w = pathWd.find(full);
          if (w != pathWd.end()) renamedDirs.insert(w->second);
          unwatched = w == pathWd.end();
        }
        if (evs[j].wd == e.wd) {
          Emit(full, kMovedFrom, 0);
          uint64_t moved = MoveNameWatch(full, nfull);
          if (isDir) RenameTree(full, nfull);
          MoveSignatures(full, nfull);
          const bool scan = unwatched && WatchNew(nfull);
          Emit(nfull, kMovedTo, 0);
          if (moved) {
            for (auto& r : roots)
              if (Parent(full) == r->path) Queue(*r, full, moved & kMoveSelf);
          }
          if (scan) ScanTree(nfull, true);
        } else {
          // Between folders the platform reports a removal and a creation.
          Emit(full, kDelete, kDeleteSelf);
          DropNameWatch(full);
          if (isDir) RenameTree(full, nfull);
          MoveSignatures(full, nfull);
          const bool scan = unwatched && WatchNew(nfull);
          Emit(nfull, kCreate, 0);
          if (scan) ScanTree(nfull, true);
        }
      } else if (e.mask & IN_MOVED_TO) {
        // Moved into the tree: reported as a whole, its content is watched.
        if (isDir) AddTree(full, false);
        Resign(full);
        Emit(full, kCreate, 0);
      }
    }
    Flush();
  }

  void DropNameWatch(const std::string& full) {
    for (auto& r : roots)
      if (Parent(full) == r->path) r->names.erase(Base(full));
  }
  // A single-file watch follows a rename; returns the flags moved.
  uint64_t MoveNameWatch(const std::string& from, const std::string& to) {
    uint64_t moved = 0;
    for (auto& r : roots) {
      if (Parent(from) != r->path) continue;
      auto it = r->names.find(Base(from));
      if (it == r->names.end()) continue;
      moved |= it->second;
      r->names[Base(to)] |= it->second;
      r->names.erase(Base(from));
    }
    return moved;
  }

  // ---- the I/O task ----

  void Run() override {
    std::vector<char> buf(kBufSize);
    for (;;) {
      if (auto q = TakeQuit()) return Shutdown(*q);
      pollfd p[2] = {{ifd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno != EINTR) SendError(ErrnoCallError("poll", errno));
        continue;
      }
      if (p[1].revents) {
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
        std::optional<Input> in;
        while (!Closing() && input.TryRecv(in) && in) {
          errx::Error err = in->op == 0 ? AddWatch(in->path, in->flags) : RemWatch(in->path);
          in->reply->TrySend(err);
          in.reset();
        }
      }
      if (p[0].revents && !Closing()) HandleRead(buf);
    }
  }

  void Shutdown(const Reply& reply) {
    roots.clear();
    for (auto& [wd, p] : wdPath) ::inotify_rm_watch(ifd, wd);
    wdPath.clear();
    pathWd.clear();
    errx::Error err;
    if (::close(ifd) != 0) err = ErrnoCallError("close", errno);
    ifd = -1;
    Finish(reply, err);
  }

  errx::Error Wake() override {
    uint64_t one = 1;
    if (::write(wake, &one, sizeof one) != sizeof one)
      return ErrnoCallError("write eventfd", errno);
    return {};
  }

  ~InotifyTask() override {
    if (ifd >= 0) ::close(ifd);
    if (wake >= 0) ::close(wake);
  }
};

}  // namespace

errx::Result<std::unique_ptr<Watcher::Impl>> NewImpl(Watcher& w, const WatcherOptions& options) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return ErrnoCallError("inotify_init1", errno);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(ifd);
    return ErrnoCallError("eventfd", e);
  }
  auto t = std::make_unique<InotifyTask>(w);
  t->bufferSize = options.bufferSize;
  t->ifd = ifd;
  t->wake = wake;
  return std::unique_ptr<Watcher::Impl>(std::move(t));
}

}  // namespace windowsx

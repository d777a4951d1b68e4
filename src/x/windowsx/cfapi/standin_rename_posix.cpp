// The cloud-filter stand-in: renames (see standin.h).
//
// On Windows the platform asks the provider before a placeholder inside a
// connected root is renamed or moved (notify-rename), carries the rename out
// only if allowed, then tells it (notify-rename-completion), whatever
// program renames it. Linux asks nobody: the stand-in watches every folder of
// each connected root (inotify) and sees a rename after the fact, as the pair
// of its two halves. For a placeholder it then asks notify-rename; a refusal
// (or a provider that does not answer in time) puts the item back at once;
// an accepted rename is reported with notify-rename-completion. Ordinary
// items raise nothing, as on Windows. Move() asks before renaming, as the
// platform does; the renames it makes, and the stand-in's own undoing, are
// not reported twice.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

namespace {

constexpr uint32_t kObserveMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string Join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

std::string LoadIdentityAt(const std::string& path) {
  SHandle tmp;
  tmp.fd = open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  tmp.pathOnly = true;
  if (tmp.fd < 0) return {};
  std::string id = LoadIdentity(tmp);
  close(tmp.fd);
  return id;
}

struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

}  // namespace

// The folders of the connected roots, watched for renames.
struct CloudFilter::RenameObserver {
  int ifd = -1;
  std::mutex mu;  // everything below
  std::unordered_map<int, std::string> wdPath;
  std::map<std::string, int> pathWd;  // ordered: a subtree is a range
  std::vector<std::string> roots;
  // Renames the stand-in makes itself (Move, undoing a refused rename): the
  // observer leaves them alone.
  std::multimap<std::string, std::string> expected;
  bool warnedWatch = false;

  bool Watched(const std::string& path) {
    for (auto& r : roots) {
      if (Under(path, r)) return true;
    }
    return false;
  }

  // Watches dir and every folder below it (mu held).
  void WatchTree(const std::string& dir) {
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      int wd = inotify_add_watch(ifd, d.c_str(), kObserveMask);
      if (wd < 0) {
        // A folder gone meanwhile is no loss; running out of watches (the
        // per-user inotify limit) is, and would otherwise pass unnoticed.
        if (errno != ENOENT && errno != ENOTDIR && !warnedWatch) {
          warnedWatch = true;
          std::fprintf(stderr,
                       "cloud-filter stand-in: renames under %s go unseen (%s; see "
                       "/proc/sys/fs/inotify/max_user_watches)\n",
                       d.c_str(), std::strerror(errno));
        }
        continue;
      }
      auto old = wdPath.find(wd);
      if (old != wdPath.end()) pathWd.erase(old->second);
      wdPath[wd] = d;
      pathWd[d] = wd;
      DIR* dp = opendir(d.c_str());
      if (!dp) continue;
      while (dirent* de = readdir(dp)) {
        std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
          struct stat st;
          isDir = lstat(Join(d, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) stack.push_back(Join(d, n));
      }
      closedir(dp);
    }
  }

  // Stops watching dir and its subtree (mu held).
  void Unwatch(const std::string& dir) {
    for (auto it = pathWd.lower_bound(dir); it != pathWd.end() && it->first.starts_with(dir);) {
      if (!Under(it->first, dir)) {
        ++it;
        continue;
      }
      inotify_rm_watch(ifd, it->second);
      wdPath.erase(it->second);
      it = pathWd.erase(it);
    }
  }

  // A folder's watches follow it (mu held).
  void MoveTree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = pathWd.lower_bound(from); it != pathWd.end() && it->first.starts_with(from);) {
      if (!Under(it->first, from)) {
        ++it;
        continue;
      }
      moved.emplace_back(it->first, it->second);
      it = pathWd.erase(it);
    }
    for (auto& [p, wd] : moved) {
      std::string np = to + p.substr(from.size());
      wdPath[wd] = np;
      pathWd[np] = wd;
    }
  }

  bool TakeExpected(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> l(mu);
    auto range = expected.equal_range(from);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == to) {
        expected.erase(it);
        return true;
      }
    }
    return false;
  }
};

void CloudFilter::ExpectMove(const std::string& from, const std::string& to, bool expect) {
  RenameObserver* o = observer_;
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mu);
  if (expect) {
    // Only a rename between watched folders is seen (as a pair).
    if (o->Watched(from) && o->Watched(to)) o->expected.emplace(from, to);
    return;
  }
  auto range = o->expected.equal_range(from);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == to) {
      o->expected.erase(it);
      return;
    }
  }
}

void CloudFilter::ObserveRoot(const std::string& root) {
  RenameObserver* o;
  {
    std::lock_guard<std::mutex> l(mu_);
    o = observer_;
    if (!o) {
      int ifd = inotify_init1(IN_CLOEXEC);
      if (ifd < 0) {
        std::fprintf(stderr, "cloud-filter stand-in: renames by other programs go unseen (%s)\n",
                     std::strerror(errno));
        return;
      }
      o = new RenameObserver();  // lives as long as the filter
      o->ifd = ifd;
      observer_ = o;
      std::thread([this, o] { ObserveRenames(*o); }).detach();
    }
  }
  std::lock_guard<std::mutex> l(o->mu);
  o->roots.push_back(root);
  o->WatchTree(root);
}

void CloudFilter::ForgetRoot(const std::string& root) {
  RenameObserver* o = observer_;
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mu);
  std::erase(o->roots, root);
  o->Unwatch(root);
}

void CloudFilter::WatchNewFolder(const std::string& dir) {
  RenameObserver* o = observer_;
  if (!o) return;
  std::lock_guard<std::mutex> l(o->mu);
  if (o->Watched(dir)) o->WatchTree(dir);
}

void CloudFilter::ObserveRenames(RenameObserver& o) {
  std::vector<char> buf(65536);
  auto readInto = [&](std::vector<RawEvent>& out) {
    ssize_t n = read(o.ifd, buf.data(), buf.size());
    if (n <= 0) return false;
    for (size_t off = 0; off + sizeof(inotify_event) <= size_t(n);) {
      auto* ev = reinterpret_cast<inotify_event*>(buf.data() + off);
      out.push_back({ev->wd, ev->mask, ev->cookie,
                     std::string(ev->name, ev->len ? strnlen(ev->name, ev->len) : 0)});
      off += sizeof(inotify_event) + ev->len;
    }
    return true;
  };
  for (;;) {
    std::vector<RawEvent> evs;
    if (!readInto(evs)) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // The halves of a rename may straddle two reads.
    while (!evs.empty() && (evs.back().mask & IN_MOVED_FROM)) {
      pollfd p{o.ifd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !readInto(evs)) break;
    }
    std::vector<bool> used(evs.size(), false);
    for (size_t i = 0; i < evs.size(); ++i) {
      if (used[i]) continue;
      const RawEvent& e = evs[i];
      std::string from, to;
      bool isDir = e.mask & IN_ISDIR;
      {
        std::lock_guard<std::mutex> l(o.mu);
        if (e.mask & IN_Q_OVERFLOW) {
          for (auto& r : o.roots) o.WatchTree(r);  // renames in it are missed
          continue;
        }
        auto wit = o.wdPath.find(e.wd);
        if (e.mask & IN_IGNORED) {
          if (wit != o.wdPath.end()) {
            o.pathWd.erase(wit->second);
            o.wdPath.erase(wit);
          }
          continue;
        }
        if (wit == o.wdPath.end()) continue;
        std::string full = Join(wit->second, e.name);
        if (e.mask & IN_CREATE) {
          if (isDir) o.WatchTree(full);
          continue;
        }
        if (e.mask & IN_MOVED_TO) {  // from outside the roots
          if (isDir) o.WatchTree(full);
          continue;
        }
        if (!(e.mask & IN_MOVED_FROM)) continue;
        size_t j = i + 1;
        while (j < evs.size() && !((evs[j].mask & IN_MOVED_TO) && evs[j].cookie == e.cookie)) ++j;
        auto to_dir = j < evs.size() ? o.wdPath.find(evs[j].wd) : o.wdPath.end();
        if (to_dir == o.wdPath.end()) {  // out of the roots: seen as a removal
          if (isDir) o.Unwatch(full);
          continue;
        }
        used[j] = true;
        from = full;
        to = Join(to_dir->second, evs[j].name);
        if (isDir) o.MoveTree(from, to);
      }
      if (!o.TakeExpected(from, to)) RenameObserved(from, to);
    }
  }
}

void CloudFilter::RenameObserved(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(to.c_str(), &st) < 0 || !PathHasXattr(to, kStateXattr)) return;  // not a placeholder
  std::shared_ptr<Conn> conn;
  Settings set;
  {
    std::lock_guard<std::mutex> l(mu_);
    set = settings_;
    conn = ConnFor(from);
  }
  if (!conn) return;
  auto source = text::ToUTF16(from);
  auto target = text::ToUTF16(to);
  if (!source || !target) return;  // the provider could not be told
  std::string identity = LoadIdentityAt(to);
  if (!AskRename(conn, from, to, st, identity, set)) {
    // Refused: the item goes back at once, as if it had never moved.
    ExpectMove(to, from, true);
    if (renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) == 0) return;
    ExpectMove(to, from, false);
    // Its old place was taken meanwhile: the provider learns where it is.
  }
  CompleteRename(conn, from, to, st, identity);
}

bool CloudFilter::AskRename(const std::shared_ptr<Conn>& conn, const std::string& from,
                            const std::string& to, const struct stat& st,
                            const std::string& identity, const Settings& set) {
  if (!conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME)) return true;
  uint32_t flags = 0;
  if (S_ISDIR(st.st_mode)) flags |= CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
  if (Under(from, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
  if (Under(to, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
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
  auto targetText = std::make_shared<std::u16string>(*text::ToUTF16(to));
  P::CF_CALLBACK_PARAMETERS params{};
  params.ParamSize = sizeof params;
  params.Rename.Flags = flags;
  params.Rename.TargetPath = targetText->c_str();
  Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME, from, st, identity, params, targetText);
  return Wait(*req, set) == Outcome::Done;
}

void CloudFilter::CompleteRename(const std::shared_ptr<Conn>& conn, const std::string& from,
                                 const std::string& to, const struct stat& st,
                                 const std::string& identity) {
  if (!conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION)) return;
  auto req = std::make_shared<Request>();
  req->rename = true;
  req->conn = conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    req->transferKey = nextKey_++;
    req->requestKey = nextKey_++;
  }
  auto sourceText = std::make_shared<std::u16string>(*text::ToUTF16(from));
  P::CF_CALLBACK_PARAMETERS params{};
  params.ParamSize = sizeof params;
  params.RenameCompletion.Flags = 0;
  params.RenameCompletion.SourcePath = sourceText->c_str();
  Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, to, st, identity, params, sourceText);
}

errx::Error CloudFilter::Move(const std::string& fromArg, const std::string& toArg) {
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
  if (conn && (!text::ToUTF16(to) || !text::ToUTF16(from))) {
    // The platform's names are UTF-16: a name that is not UTF-8 cannot be
    // shown to the provider, so such an item is not moved.
    return errx::Error::WithCause(ErrInvalidText(),
                                  "rename " + fromArg + " " + toArg + ": name is not UTF-8");
  }
  std::string identity = conn ? LoadIdentityAt(from) : std::string();
  if (conn && !AskRename(conn, from, to, st, identity, set)) {
    return errx::Error::WithCause(ErrPermission(),
                                  "rename " + fromArg + " " + toArg + ": Access is denied.");
  }
  ExpectMove(from, to, true);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
    int e = errno;
    ExpectMove(from, to, false);
    return sysErr(e);
  }
  if (conn) CompleteRename(conn, from, to, st, identity);
  return {};
}

}  // namespace cfapi::standin::impl

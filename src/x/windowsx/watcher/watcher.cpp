// The watcher's portable half: event kinds and their texts, paths, the
// requests that callers hand to the I/O task and what it hands back.
#include "x/windowsx/watcher/watcher.h"

#include <thread>
#include <vector>

#include "x/syncx/select.h"
#include "x/windowsx/watcher/internal.h"

namespace windowsx {

std::string String(NotifyOp op) {
  std::string s;
  if (Has(op, NotifyOp::Create)) s += "|CREATE";
  if (Has(op, NotifyOp::Remove)) s += "|REMOVE";
  if (Has(op, NotifyOp::Write)) s += "|WRITE";
  if (Has(op, NotifyOp::Rename)) s += "|RENAME";
  if (Has(op, NotifyOp::Chmod)) s += "|CHMOD";
  if (s.empty()) return "[no events]";
  return s.substr(1);
}

std::string CleanPath(std::string_view path) {
#ifdef _WIN32
  return watch::CleanWindowsPath(path);
#else
  return watch::CleanPosixPath(path);
#endif
}

namespace watch {

NotifyOp NewEventOp(uint64_t bits) {
  uint32_t op = 0;
  if (bits & (kCreate | kMovedTo)) op |= static_cast<uint32_t>(NotifyOp::Create);
  if (bits & (kDelete | kDeleteSelf)) op |= static_cast<uint32_t>(NotifyOp::Remove);
  if (bits & kModify) op |= static_cast<uint32_t>(NotifyOp::Write);
  if ((bits & kMove) == kMove || (bits & (kMoveSelf | kMovedFrom)))
    op |= static_cast<uint32_t>(NotifyOp::Rename);
  if (bits & kAttrib) op |= static_cast<uint32_t>(NotifyOp::Chmod);
  return static_cast<NotifyOp>(op);
}

namespace {

bool IsSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// The elements of a path after its volume and root, with "." and ".."
// resolved ("..": kept at the start of a relative path, dropped at a root).
std::string CleanElements(std::string_view path, bool rooted, bool windows, char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j], windows)) ++j;
    std::string_view p = path.substr(i, j - i);
    if (p.empty() || p == ".") {
    } else if (p == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(p);
    } else {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

// The length of a Windows path's volume: "C:", "\\host\share",
// "\\?\C:", "\\.\pipe", "\\?\UNC\host\share"; 0 for none.
size_t VolumeLen(std::string_view p) {
  auto sep = [&](size_t i) { return i < p.size() && IsSep(p[i], true); };
  // The end of the element starting at i.
  auto element = [&](size_t i) {
    while (i < p.size() && !IsSep(p[i], true)) ++i;
    return i;
  };
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (!sep(0) || !sep(1)) return 0;
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && sep(3)) {
    size_t e = element(4);
    std::string_view first = p.substr(4, e - 4);
    if (first.size() == 3 && (first[0] | 0x20) == 'u' && (first[1] | 0x20) == 'n' &&
        (first[2] | 0x20) == 'c' && sep(e)) {
      e = element(e + 1);       // host
      if (sep(e)) e = element(e + 1);  // share
    }
    return e;
  }
  if (p.size() < 3 || sep(2) || p[2] == '.') return 0;
  size_t host = element(2);
  if (!sep(host) || host + 1 >= p.size() || sep(host + 1)) return 0;  // no share
  return element(host + 1);
}

size_t RootLen(std::string_view p) {
#ifdef _WIN32
  size_t v = VolumeLen(p);
  return v < p.size() && p[v] == kSep ? v + 1 : v;
#else
  return !p.empty() && p[0] == '/' ? 1 : 0;
#endif
}

}  // namespace

std::string CleanPosixPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::string out = (rooted ? "/" : "") + CleanElements(path, rooted, false, '/');
  return out.empty() ? "." : out;
}

std::string CleanWindowsPath(std::string_view path) {
  size_t v = VolumeLen(path);
  std::string vol(path.substr(0, v));
  for (char& c : vol)
    if (c == '/') c = '\\';
  std::string_view rest = path.substr(v);
  if (rest.empty()) return v > 2 ? vol : vol + ".";  // "C:" is the drive's current folder
  const bool rooted = IsSep(rest[0], true);
  std::string out = CleanElements(rest, rooted, true, '\\');
  if (rooted) return vol + "\\" + out;
  return out.empty() ? vol + "." : vol + out;
}

std::string Join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == kSep) return dir + std::string(name);
  return dir + kSep + std::string(name);
}

std::string Parent(const std::string& p) {
  const size_t root = RootLen(p);
  size_t s = p.rfind(kSep);
  if (s == std::string::npos || s < root) return root ? p.substr(0, root) : ".";
  if (s + 1 == root) return p.substr(0, root);
  return p.substr(0, s);
}

std::string Base(const std::string& p) {
  auto s = p.rfind(kSep);
  return s == std::string::npos ? p : p.substr(s + 1);
}

bool HasPrefix(const std::string& p, const std::string& dir) {
  return p.compare(0, dir.size(), dir) == 0;
}

bool Within(const std::string& p, const std::string& dir) {
  if (p == dir) return true;
  if (p.size() <= dir.size() || !HasPrefix(p, dir)) return false;
  return (!dir.empty() && dir.back() == kSep) || p[dir.size()] == kSep;
}

}  // namespace watch

// ---- delivery from the I/O task ----

std::optional<watch::Reply> Watcher::Impl::TakeQuit() {
  std::optional<watch::Reply> q;
  if (pendingQuit) {
    q = std::move(pendingQuit);
    pendingQuit.reset();
    return q;
  }
  if (quit.TryRecv(q) && q) return q;
  return std::nullopt;
}

void Watcher::Impl::SendEvent(FSEvent ev) {
  if (Closing()) return;
  std::optional<watch::Reply> q;
  bool closed = false;
  if (syncx::Select(syncx::Send(w.Events, ev, &closed), syncx::Recv(quit, q)) == 1)
    pendingQuit = q;
}

void Watcher::Impl::SendEvent(const std::string& name, uint64_t bits) {
  if (bits != 0) SendEvent(FSEvent{name, watch::NewEventOp(bits)});
}

void Watcher::Impl::SendError(errx::Error err) {
  if (Closing()) return;
  std::optional<watch::Reply> q;
  bool closed = false;
  if (syncx::Select(syncx::Send(w.Errors, err, &closed), syncx::Recv(quit, q)) == 1)
    pendingQuit = q;
}

void Watcher::Impl::Finish(const watch::Reply& reply, errx::Error err) {
  w.Events.Close();
  w.Errors.Close();
  done.Set();
  reply->TrySend(std::move(err));
}

// ---- the callers' side ----

errx::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions options) {
  std::unique_ptr<Watcher> w(new Watcher());
  auto impl = NewImpl(*w, options);
  if (!impl.ok()) return impl.error();
  w->impl_ = std::move(impl).value();
  w->io_ = std::thread([impl = w->impl_.get()] { impl->Run(); });
  return w;
}

errx::Error Watcher::Request(int op, std::string_view path) {
  auto reply = std::make_shared<syncx::Chan<errx::Error>>(1);
  watch::Input in{op, CleanPath(path), static_cast<uint32_t>(watch::kAllEvents), reply};
  const errx::Error closed = errx::Error::New(ErrTextAlreadyClosed);
  if (syncx::Select(syncx::Send(impl_->input, in), syncx::OnEvent(impl_->done)) == 1) return closed;
  if (auto err = impl_->Wake()) return err;
  std::optional<errx::Error> got;
  if (syncx::Select(syncx::Recv(*reply, got), syncx::OnEvent(impl_->done)) == 1) {
    // The task may have answered just before it shut down.
    if (!reply->TryRecv(got) || !got) return closed;
  }
  return got ? *got : closed;
}

errx::Error Watcher::Add(std::string_view path) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (isClosed_) return errx::Error::New(ErrTextAlreadyClosed);
  }
  return Request(0, path);
}

errx::Error Watcher::Remove(std::string_view path) { return Request(1, path); }

errx::Error Watcher::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (isClosed_) return {};
    isClosed_ = true;
  }
  auto reply = std::make_shared<syncx::Chan<errx::Error>>(1);
  impl_->quit.Send(reply);
  errx::Error err = impl_->Wake();
  std::optional<errx::Error> got = reply->Recv();
  if (io_.joinable()) io_.join();
  if (got && *got) return *got;
  return err;
}

Watcher::~Watcher() {
  if (impl_) Close();
}

}  // namespace windowsx

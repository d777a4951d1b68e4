// The watcher on Windows: ReadDirectoryChangesW on one I/O completion port,
// serviced by one thread that starts, re-arms and cancels every read
// (CancelIo reaches only the calling thread's I/O). Each watch has at most
// one read outstanding; a watch dropped while its read is outstanding keeps
// its memory until that read's completion has been taken, since the system
// writes the result into it.
#include "x/windowsx/watcher/watcher.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"
#include "x/windowsx/watcher/internal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <windows.h>

namespace windowsx {
namespace {

using namespace watch;

// How long Close waits for the cancelled reads to come back.
constexpr auto kDrainTime = std::chrono::seconds(10);
// Bound on a watch's buffer (WatcherOptions); Windows' own reads over the
// network stop at 64 KiB.
constexpr size_t kMaxBufferBytes = size_t{16} << 20;

struct Watch {
  OVERLAPPED ov{};  // first: the completion's OVERLAPPED names the watch
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD volume = 0;
  uint64_t index = 0;
  WatchState st;
  std::unique_ptr<DWORD[]> buf;  // DWORD-aligned, as ReadDirectoryChangesW requires
  DWORD bufBytes = 0;
  DWORD filter = 0;      // of the outstanding read
  bool pending = false;  // a read is outstanding: its completion has not been taken
  bool rearm = false;    // its read was cancelled to change the filter
};

// An opened directory and its identity, whatever path reached it.
struct Dir {
  HANDLE h;
  DWORD volume;
  uint64_t index;
};

struct PortTask : Watcher::Impl {
  using Watcher::Impl::Impl;

  std::mutex portMu;  // Wake against the port's closing
  HANDLE port = nullptr;
  DWORD bufBytes = kWatchBufferSize;
  // volume serial number -> file index -> watch
  std::map<DWORD, std::map<uint64_t, std::unique_ptr<Watch>>> watches;
  // Every watch whose memory a completion may still name, live or retired.
  std::unordered_map<OVERLAPPED*, Watch*> byOv;
  std::vector<std::unique_ptr<Watch>> retired;  // dropped, their read not yet back

  ~PortTask() override {
    for (auto& [vol, byIndex] : watches)
      for (auto& [idx, w] : byIndex)
        if (w->h != INVALID_HANDLE_VALUE) CloseHandle(w->h);
    if (port) CloseHandle(port);
    // Reads that never came back keep their memory: the system may still
    // write into it.
    for (auto& r : retired) (void)r.release();
  }

  errx::Error Wake() override {
    std::lock_guard<std::mutex> l(portMu);
    if (!port) return errx::Error::New(ErrTextAlreadyClosed);
    if (!PostQueuedCompletionStatus(port, 0, 0, nullptr)) return LastCallError("PostQueuedCompletionStatus");
    return {};
  }

  // ---- watches ----

  Watch* Find(DWORD volume, uint64_t index) {
    auto v = watches.find(volume);
    if (v == watches.end()) return nullptr;
    auto i = v->second.find(index);
    return i == v->second.end() ? nullptr : i->second.get();
  }

  // The directory a path names for a watch: itself, or its folder.
  errx::Result<std::string> FindDir(const std::string& path) {
    if (path.find('\0') != std::string::npos) return CallError("GetFileAttributes", ErrInvalidParameter());
    DWORD a = GetFileAttributesW(sysx::Widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return LastCallError("GetFileAttributes");
    if (a & FILE_ATTRIBUTE_DIRECTORY) return path;
    return CleanPath(Parent(path));
  }

  errx::Result<Dir> Open(const std::string& dir) {
    HANDLE h = CreateFileW(sysx::Widen(dir).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastCallError("CreateFile");
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(h, &fi)) {
      auto err = LastCallError("GetFileInformationByHandle");
      CloseHandle(h);
      return err;
    }
    return Dir{h, fi.dwVolumeSerialNumber, (uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow};
  }

  errx::Error AddWatch(const std::string& path, uint64_t flags) {
    auto dir = FindDir(path);
    if (!dir.ok()) return dir.error();
    auto d = Open(*dir);
    if (!d.ok()) return d.error();
    Watch* w = Find(d->volume, d->index);
    if (!w) {
      if (!CreateIoCompletionPort(d->h, port, 0, 0)) {
        auto err = LastCallError("CreateIoCompletionPort");
        CloseHandle(d->h);
        return err;
      }
      auto nw = std::make_unique<Watch>();
      nw->h = d->h;
      nw->volume = d->volume;
      nw->index = d->index;
      nw->st.path = *dir;
      nw->bufBytes = bufBytes;
      nw->buf = std::make_unique<DWORD[]>((bufBytes + 3) / 4);
      w = nw.get();
      byOv[&w->ov] = w;
      watches[d->volume][d->index] = std::move(nw);
      flags |= kProvisional;
    } else {
      CloseHandle(d->h);
    }
    const bool self = path == *dir;
    (self ? w->st.mask : w->st.names[Base(path)]) |= flags;
    if (auto err = StartRead(*w)) return err;
    // The read may have ended the watch (its folder went meanwhile).
    if (Watch* again = Find(d->volume, d->index)) {
      if (self) {
        again->st.mask &= ~kProvisional;
      } else if (auto it = again->st.names.find(Base(path)); it != again->st.names.end()) {
        it->second &= ~kProvisional;
      }
    }
    return {};
  }

  errx::Error RemWatch(const std::string& path) {
    auto dir = FindDir(path);
    if (!dir.ok()) return dir.error();
    auto d = Open(*dir);
    if (!d.ok()) return d.error();
    Watch* w = Find(d->volume, d->index);
    if (!CloseHandle(d->h)) SendError(LastCallError("CloseHandle"));
    if (!w) return errx::Error::New(std::string(ErrTextNoWatch) + ": " + path);
    if (path == *dir) {
      w->st.mask = 0;
    } else {
      w->st.names.erase(Base(path));
    }
    return StartRead(*w);
  }

  static void DeleteWatch(Watch& w) {
    w.st.names.clear();
    w.st.mask = 0;
  }

  // Closes the watch's handle and forgets it; w is gone afterwards (or
  // retired until its outstanding read is back).
  void Drop(Watch& w) {
    if (w.pending && !CancelIo(w.h)) SendError(LastCallError("CancelIo"));
    if (!CloseHandle(w.h)) SendError(LastCallError("CloseHandle"));
    w.h = INVALID_HANDLE_VALUE;
    auto& byIndex = watches[w.volume];
    auto node = byIndex.extract(w.index);
    if (byIndex.empty()) watches.erase(w.volume);
    if (w.pending) {
      retired.push_back(std::move(node.mapped()));
    } else {
      byOv.erase(&w.ov);
    }
  }

  // (Re)starts the watch's read with the filter its flags make; a filter of
  // 0 ends the watch. w may be gone afterwards.
  errx::Error StartRead(Watch& w) {
    DWORD filter = NotifyFilter(w.st);
    if (filter != 0 && w.pending) {
      if (filter == w.filter) return {};  // the outstanding read has it already
      if (CancelIo(w.h)) {
        w.rearm = true;  // started anew when the cancelled read is back
        return {};
      }
      SendError(LastCallError("CancelIo"));
      DeleteWatch(w);
      filter = 0;
    }
    if (filter == 0) {
      Drop(w);
      return {};
    }
    w.ov = OVERLAPPED{};
    if (!ReadDirectoryChangesW(w.h, w.buf.get(), w.bufBytes, TRUE, filter, nullptr, &w.ov, nullptr)) {
      const DWORD code = GetLastError();
      errx::Error err = CallError("ReadDirectoryChanges", Win32Error(code));
      uint64_t all = w.st.mask;
      for (auto& [name, f] : w.st.names) all |= f;
      if (code == ERROR_ACCESS_DENIED && !(all & kProvisional)) {
        // The folder is gone (delete pending).
        SendEvent(w.st.path, kDeleteSelf);
        err = {};
      }
      DeleteWatch(w);
      Drop(w);
      return err;
    }
    w.pending = true;
    w.rearm = false;
    w.filter = filter;
    return {};
  }

  // ---- completions ----

  // Watches below a renamed folder follow it.
  void Renamed(const std::string& from, const std::string& to) {
    for (auto& [vol, byIndex] : watches)
      for (auto& [idx, w] : byIndex)
        if (Within(w->st.path, from)) w->st.path = CleanPath(to + w->st.path.substr(from.size()));
  }

  void Completed(OVERLAPPED* ov, DWORD n, DWORD code) {
    auto it = byOv.find(ov);
    if (it == byOv.end()) return;
    Watch& w = *it->second;
    w.pending = false;
    if (w.h == INVALID_HANDLE_VALUE) {  // retired: nothing writes to it any more
      byOv.erase(it);
      std::erase_if(retired, [&](const auto& r) { return r.get() == &w; });
      return;
    }
    switch (code) {
      case ERROR_SUCCESS:
        break;
      case ERROR_MORE_DATA:
        n = w.bufBytes;
        break;
      case ERROR_NOTIFY_ENUM_DIR:  // the changes did not fit, as a zero-byte read
        n = 0;
        break;
      case ERROR_ACCESS_DENIED:  // the folder is gone
        SendEvent(w.st.path, kDeleteSelf);
        DeleteWatch(w);
        (void)StartRead(w);  // ends it
        return;
      case ERROR_OPERATION_ABORTED:
        if (w.rearm) {
          if (auto err = StartRead(w)) SendError(err);
        }
        return;
      default:
        SendError(CallError("GetQueuedCompletionPort", Win32Error(code)));
        return;
    }
    auto parsed = ParseNotifyRecords(w.buf.get(), std::min<DWORD>(n, w.bufBytes));
    std::vector<RawEvent> events;
    auto renamed = [&](const std::string& from, const std::string& to) { Renamed(from, to); };
    for (auto& r : parsed.records) {
      events.clear();
      HandleRecord(w.st, r, renamed, events);
      for (auto& e : events) SendEvent(e.name, e.bits);
    }
    if (parsed.err) SendError(parsed.err);
    if (Closing()) return;
    if (auto err = StartRead(w)) SendError(err);
  }

  void TakeRequests() {
    if (auto q = TakeQuit()) {
      pendingQuit = std::move(q);
      return;
    }
    std::optional<watch::Input> in;
    while (!Closing() && input.TryRecv(in) && in) {
      errx::Error err = in->op == 0 ? AddWatch(in->path, in->flags) : RemWatch(in->path);
      in->reply->TrySend(err);
      in.reset();
    }
  }

  void Run() override {
    for (;;) {
      if (auto q = TakeQuit()) return Shutdown(*q);
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
      const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
      if (ov) {
        Completed(ov, n, code);
      } else if (ok) {
        TakeRequests();  // a wake-up
      } else {
        // The port itself failed: nothing more can come; wait for Close.
        SendError(CallError("GetQueuedCompletionStatus", Win32Error(code)));
        if (!Closing()) pendingQuit = quit.Recv();
        if (!pendingQuit || !*pendingQuit) return;  // quit closed: cannot happen
      }
    }
  }

  void Shutdown(const watch::Reply& reply) {
    pendingQuit = reply;  // nothing is handed over any more
    std::vector<Watch*> all;
    for (auto& [vol, byIndex] : watches)
      for (auto& [idx, w] : byIndex) all.push_back(w.get());
    for (Watch* w : all) {
      DeleteWatch(*w);
      (void)StartRead(*w);
    }
    // The cancelled reads still complete into their watches' memory.
    const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
    while (!retired.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, static_cast<DWORD>(left.count()));
      if (ov) {
        Completed(ov, n, ok ? ERROR_SUCCESS : GetLastError());
      } else if (!ok) {
        break;  // timed out, or the port failed
      }
    }
    errx::Error err;
    {
      std::lock_guard<std::mutex> l(portMu);
      if (!CloseHandle(port)) err = LastCallError("CloseHandle");
      port = nullptr;
    }
    Finish(reply, err);
  }
};

}  // namespace

errx::Result<std::unique_ptr<Watcher::Impl>> NewImpl(Watcher& w, const WatcherOptions& options) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!port) return LastCallError("CreateIoCompletionPort");
  auto t = std::make_unique<PortTask>(w);
  t->port = port;
  if (options.bufferSize != 0) {
    t->bufBytes = static_cast<DWORD>(std::min(options.bufferSize, kMaxBufferBytes));
  }
  return std::unique_ptr<Watcher::Impl>(std::move(t));
}

}  // namespace windowsx

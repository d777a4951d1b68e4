// What the watcher's two sides share: the event bits of a watch's flags, the
// request protocol between callers and the I/O task, delivery to Events and
// Errors, path helpers, and the Windows notify records with a watch's
// bookkeeping (portable, so that it is tested on every build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/chan.h"
#include "x/syncx/event.h"
#include "x/windowsx/watcher/watcher.h"

namespace windowsx::watch {

// The event bits of the watch flags.
inline constexpr uint64_t kAttrib = 0x4, kModify = 0x2, kMovedFrom = 0x40, kMovedTo = 0x80,
                          kMove = 0xC0, kCreate = 0x100, kDelete = 0x200, kDeleteSelf = 0x400,
                          kMoveSelf = 0x800, kAllEvents = 0xFFF;
// Marks flags being added until the watch's read has started with them.
inline constexpr uint64_t kProvisional = uint64_t{1} << 32;

NotifyOp NewEventOp(uint64_t bits);

// ---- paths ----

#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// Lexical clean-up of each platform's paths (CleanPath uses the one of the
// build). Windows': either separator, written as a backslash; the volume
// ("C:", "\\host\share", "\\?\C:") is kept as it is.
std::string CleanPosixPath(std::string_view path);
std::string CleanWindowsPath(std::string_view path);

// dir joined with a relative name (itself when the name is empty).
std::string Join(const std::string& dir, std::string_view name);
// The folder of a cleaned path, and its last element.
std::string Parent(const std::string& p);
std::string Base(const std::string& p);
// p is dir itself or below it.
bool Within(const std::string& p, const std::string& dir);
// p starts with dir (a cheap test before Within, for ordered-map ranges).
bool HasPrefix(const std::string& p, const std::string& dir);

// ---- requests and delivery ----

using Reply = std::shared_ptr<syncx::Chan<errx::Error>>;

struct Input {
  int op;  // 0 add, 1 remove
  std::string path;
  uint32_t flags;
  Reply reply;
};

}  // namespace windowsx::watch

namespace windowsx {

// The I/O task of one side. Callers pass requests on `input` and `quit` and
// wake the task (Wake); the task ends by Finish.
struct Watcher::Impl {
  explicit Impl(Watcher& w) : w(w) {}
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The task's loop, on its own thread until a close request.
  virtual void Run() = 0;
  // Makes the task look at input and quit.
  virtual errx::Error Wake() = 0;

  Watcher& w;
  syncx::Chan<watch::Input> input{1};
  syncx::Chan<watch::Reply> quit{1};
  syncx::Event done;  // set once the task has shut down

  // A close request that came while the task was handing something over.
  std::optional<watch::Reply> pendingQuit;
  bool Closing() const { return pendingQuit.has_value(); }
  // The close request waiting, if any (the pending one first).
  std::optional<watch::Reply> TakeQuit();

  // Waits until Events (Errors) takes it or a close request arrives; the
  // latter is kept in pendingQuit and what was to be sent is dropped.
  void SendEvent(FSEvent ev);
  void SendEvent(const std::string& name, uint64_t bits);  // nothing for 0 bits
  void SendError(errx::Error err);

  // Closes Events and Errors, marks the task done and answers Close.
  void Finish(const watch::Reply& reply, errx::Error err);
};

// The platform's task (watcher_posix.cpp, watcher_win32.cpp).
errx::Result<std::unique_ptr<Watcher::Impl>> NewImpl(Watcher& w, const WatcherOptions& options);

}  // namespace windowsx

namespace windowsx::watch {

// ---- Windows' notify records ----

inline constexpr uint32_t kActionAdded = 1, kActionRemoved = 2, kActionModified = 3,
                          kActionRenamedOldName = 4, kActionRenamedNewName = 5;
// The fixed part of a FILE_NOTIFY_INFORMATION record: NextEntryOffset,
// Action and FileNameLength, then FileNameLength bytes of UTF-16 name.
inline constexpr size_t kRecordHeader = 12;

struct NotifyRecord {
  uint32_t action;
  std::string name;  // relative to the watched folder, UTF-8
  bool operator==(const NotifyRecord&) const = default;
};

// The records of the first n bytes of a read buffer. A read of 0 bytes (the
// changes did not fit and were dropped) gives ErrTextShortRead; a record
// that reaches past n gives ErrTextBadBuffer after the records before it.
struct ParsedRecords {
  std::vector<NotifyRecord> records;
  errx::Error err;
};
ParsedRecords ParseNotifyRecords(const void* buf, size_t n);

// A watch's bookkeeping: the folder, the flags for the folder itself and
// for single files in it, and the old name of a rename between its halves.
struct WatchState {
  std::string path;
  uint64_t mask = 0;
  std::map<std::string, uint64_t> names;
  std::string rename;
};

struct RawEvent {
  std::string name;
  uint64_t bits;
  bool operator==(const RawEvent&) const = default;
};

// The events of one record of the watch, in order (bits already masked by
// the flags; none with 0 bits). A rename's second half first calls
// renamed(old full path, new full path) so that watches below it follow.
void HandleRecord(WatchState& w, const NotifyRecord& r,
                  const std::function<void(const std::string&, const std::string&)>& renamed,
                  std::vector<RawEvent>& out);

// The ReadDirectoryChangesW filter for a watch's flags; 0 ends the watch.
uint32_t NotifyFilter(const WatchState& w);

}  // namespace windowsx::watch

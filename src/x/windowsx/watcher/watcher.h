// Reports changes under directory trees as a stream of FSEvent records. A
// watch on a directory covers its whole subtree. One I/O task owns every
// watch; Add, Remove and Close hand it requests and wait for the answer.
//
// Windows: one ReadDirectoryChangesW read per watched folder (subtree on) on
// an I/O completion port, re-armed after each completion; Close wakes the
// task with PostQueuedCompletionStatus. A rename is a Rename of the old path
// then a Create of the new one; a move between folders a Remove and a
// Create; a folder whose content changed also gets a Write. Changes that do
// not fit in a watch's buffer (WatcherOptions) are lost as a whole and
// reported on Errors as "short read in readEvents()". A watched folder that
// is deleted is reported once as a Remove and its watch ends.
//
// Linux: inotify, one kernel watch per directory of the tree. Like a Windows
// watch, each root holds the changes made since its last read in a bounded
// buffer (WatcherOptions): a burst larger than it, as while the consumer does
// not read, is lost and reported as "short read in readEvents()"; folders
// made meanwhile are still watched. A new folder
// is watched as soon as it is reported and then scanned, so that what was
// created in it meanwhile is reported too; a rename inside one folder is a
// Rename of the old path then a Create of the new one; a move between
// folders, or into or out of the tree, is a Remove and/or a Create of the
// item itself (a folder moved in or out is handled as a whole, its content
// is not listed); a watched root that is deleted or moved away is reported
// once as a Remove and its watch ends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "x/errx/errx.h"
#include "x/syncx/chan.h"
#include "x/syncx/event.h"

namespace windowsx {

enum class NotifyOp : uint32_t { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };
constexpr NotifyOp operator|(NotifyOp a, NotifyOp b) {
  return static_cast<NotifyOp>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool Has(NotifyOp set, NotifyOp bit) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(bit)) != 0;
}
// "CREATE|REMOVE|WRITE|RENAME|CHMOD" for the bits set, "[no events]" for none.
std::string String(NotifyOp op);

struct FSEvent {
  std::string Name;  // absolute path of the item
  NotifyOp Op{};
  bool operator==(const FSEvent&) const = default;
};

inline constexpr size_t kEventsCapacity = 50;
// The buffer a Windows watch reads changes into. Changes made while the I/O
// task cannot take them (Events is full) wait there; a burst that does not
// fit is lost as a whole and reported on Errors as a short read.
inline constexpr size_t kWatchBufferSize = 65536;

struct WatcherOptions {
  // The size of that buffer, in Windows' FILE_NOTIFY_INFORMATION bytes (12
  // and the UTF-16 name, in 4-byte steps, per change). 0: on Linux nothing
  // is lost; Windows keeps its 64 KiB (the most a network share takes).
  size_t bufferSize = kWatchBufferSize;
};

// Fixed texts of the watcher's errors.
inline constexpr char ErrTextAlreadyClosed[] = "watcher already closed";
inline constexpr char ErrTextNoWatch[] = "can't remove non-existent watcher";
inline constexpr char ErrTextShortRead[] = "short read in readEvents()";
inline constexpr char ErrTextBadBuffer[] =
    "Windows system assumed buffer larger than it is, events have likely been missed.";

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory (with its subtree), or a single file through its
  // folder. Fails with "watcher already closed" after Close.
  errx::Error Add(std::string_view path);
  // Ends the watch that Add made for this path; "can't remove non-existent
  // watcher: <path>" when there is none.
  errx::Error Remove(std::string_view path);
  // Ends every watch and closes Events and Errors. A second call does nothing.
  errx::Error Close();

  // Read both until Close: the I/O task waits while Events is full.
  syncx::Chan<FSEvent> Events{kEventsCapacity};
  syncx::Chan<errx::Error> Errors{1};

  struct Impl;

 private:
  friend errx::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions);
  Watcher() = default;
  errx::Error Request(int op, std::string_view path);

  std::unique_ptr<Impl> impl_;
  std::thread io_;
  std::mutex mu_;
  bool isClosed_ = false;
};

errx::Result<std::unique_ptr<Watcher>> NewWatcher(WatcherOptions options = {});

// Lexical clean-up of a path: repeated separators, "." and ".." elements and a
// trailing separator go. On Windows either separator is taken and a
// backslash written; the volume ("C:", "\\host\share") stays as it is.
std::string CleanPath(std::string_view path);

}  // namespace windowsx

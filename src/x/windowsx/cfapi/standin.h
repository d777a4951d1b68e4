// The cloud-filter stand-in: the function table behind the binding on
// systems without the Cloud Files platform. It keeps the platform's contract
// over an ordinary directory, and fails, refuses and waits where Windows does
// (docs/windows-differences.md lists what still differs):
//  - a placeholder is a sparse file (or a folder) whose state lives with it in
//    "user." extended attributes: the placeholder mark, pin and in-sync state,
//    file attributes, the byte ranges on disk (kStateXattr) and the identity
//    bytes (kIdentityXattr); a registered sync root carries kSyncRootXattr;
//    names follow Windows' rules (characters, device names, letter case);
//  - hydration calls the connected root's fetch-data callback on stand-in
//    threads, in whole 4 KiB blocks, and completes when transfer-data
//    operations (whole blocks but the last) cover the range;
//  - any program's read or write of missing data waits for that callback
//    too, and another program's open for the whole file (so that copies
//    that skip holes get the real bytes), or, where Linux cannot make it
//    wait, finds the file unreadable until hydrated (OnAccessMode);
//  - dehydration punches the data out of the file;
//  - an exclusive opportunistic open is a write lease: refused while another
//    program has the file open, broken when one opens it;
//  - renames of placeholders inside a connected root, by any program, go
//    through the notify-rename and rename-completion callbacks (Move asks
//    first; other renames are asked after the fact and undone if refused).
// Everything except connections and pending requests survives a restart.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"

namespace cfapi::standin {

inline constexpr const char* kStateXattr = "user.vantry.cf.state";
inline constexpr const char* kIdentityXattr = "user.vantry.cf.identity";
inline constexpr const char* kSyncRootXattr = "user.vantry.cf.syncroot";

struct Settings {
  // Drives the request time-outs.
  syncx::Clock* clock = &syncx::RealClock();
  // How long a hydration or a rename waits for the provider's next sign of
  // life (a transfer, a progress report, an acknowledgement).
  syncx::Duration requestTimeout = std::chrono::seconds(60);
};

// Replaces the process's stand-in settings (tests: a FakeClock).
void Configure(const Settings& s);
Settings CurrentSettings();

// Moves `from` to `to` as Explorer would. When `from` is a placeholder inside
// a connected root, the root's notify-rename callback decides first (a refusal
// or a time-out leaves the item where it was and fails with permission
// denied), then the item is renamed and the rename-completion callback is
// called on a stand-in thread. Anything else is a plain rename. (A plain
// rename(2) of a placeholder reaches the callbacks too, after the fact.)
errx::Error Move(std::string_view from, std::string_view to);

// Progress reports of the providers, oldest first (the last 10000).
struct ProgressReport {
  int64_t connectionKey = 0;
  int64_t transferKey = 0;
  std::string path;
  int64_t total = 0;
  int64_t completed = 0;
};
std::vector<ProgressReport> ProgressReports();
void ClearProgressReports();

// File attributes as Windows shows them: the directory bit from the file
// system, the rest from the placeholder state (kAttrNormal for an
// ordinary file), plus kAttrRecallOnDataAccess while a
// placeholder file's data is not all on disk. Setting them on a placeholder
// also moves its pin state with the pinned/unpinned bits, as the platform
// does; the directory and recall bits are not settable. This, not the raw
// attribute kStateXattr (which also holds the in-sync state, the ranges on
// disk and a modification snapshot), is what a change watcher should compare.
errx::Result<uint32_t> GetAttributes(std::string_view path);
errx::Error SetAttributes(std::string_view path, uint32_t attributes);

// What a folder listing shows of one entry, as FindFirstFile does on Windows:
// the attributes above, plus FILE_ATTRIBUTE_REPARSE_POINT and a reparse tag
// for a placeholder (the tag carries what
// CfGetPlaceholderStateFromAttributeTag tells: in sync, data missing, sync
// root) or a symbolic link. `st` is the entry's own status (lstat). One
// attribute read per entry; nothing is opened.
struct ListedAttributes {
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
};
ListedAttributes ListingAttributes(const std::string& path, const struct stat& st);

// How a program's read or write of a placeholder's missing data is met here.
// Fetch: the program waits while the connected root's fetch-data callback
// brings the data, as on Windows (fanotify pre-content events: Linux 6.14
// and later, a privileged process, a file system that supports them); with
// the full hydration policy another program's open waits for the whole file.
// Refuse: the file is unreadable (mode 0, which root ignores) until it is
// hydrated explicitly. `why` says why not Fetch.
enum class OnAccess { Fetch, Refuse };
struct OnAccessInfo {
  OnAccess mode = OnAccess::Refuse;
  std::string why;
};
OnAccessInfo OnAccessMode();

// Forgets every connection and pending request, as the end of the process
// does (waiting for callbacks that are running; data requests of programs
// fail). For tests of a restart.
void ResetForTesting();

// Whether the file system of `dir` keeps user extended attributes, sparse
// files and hole punching; `why` says what is missing.
bool Supported(const std::string& dir, std::string* why = nullptr);

}  // namespace cfapi::standin

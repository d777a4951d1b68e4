// Local change discovery's interface: keeps the item store in step with the
// disk (directory watcher events, batched, and walks of the local tree) and
// hands changed folders to the check-changes queue. Discovery itself is its
// own component; the session makes it through a factory of this shape
// (user::Components).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/userdb/userdb.h"
#include "fsync/fsync.h"
#include "user/localfs/localfs.h"
#include "user/pathx/pathx.h"
#include "user/shell/shell.h"
#include "user/tools/tools.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/queuex/queue.h"
#include "x/syncx/clock.h"
#include "x/syncx/sync.h"
#include "x/windowsx/watcher/watcher.h"

namespace discover {

using PathQueue = queuex::Queue<tools::StringQueueItem>;

// Walk progress: folders treated, folders requested so far.
using StatusFunc = std::function<void(uint64_t current, uint64_t total)>;

// The most folders one walk reads at the same time.
inline constexpr size_t maxWalkRoutine = 40;
// How long an event waits in the event queue, and how long a batch stays
// open for more events.
inline constexpr std::chrono::seconds kEventDelay{2};
// After the watcher lost changes, how long discovery waits for the burst to
// end before it walks the whole tree again.
inline constexpr std::chrono::seconds kRescanDelay{2};
// A walk after lost changes that failed is tried again after this long.
inline constexpr std::chrono::seconds kRescanRetry{10};

struct Opts {
  std::shared_ptr<userdb::DB> DB;
  std::shared_ptr<localfs::LocalFS> Lfs;  // for its lock
  logx::Logger Logger;
  std::shared_ptr<pathx::Handle> PathX;
  std::string Sub;
  std::shared_ptr<PathQueue> HydrationChecks;
  std::shared_ptr<PathQueue> CheckChangesQueue;
  std::shared_ptr<vantry::fsync::Provider> SyncProvider;
  std::shared_ptr<shell::Handle> Shell;
  StatusFunc Status;
  syncx::Clock* Clock = nullptr;  // batching delays; the real clock when null
  // True while the rename handling carries out a rename of this path or of
  // a folder above it (source or destination): discovery leaves such paths
  // to it, so that a rename is never also recorded as a removal and a
  // creation. Empty: no rename is ever under way.
  std::function<bool(std::string_view rpath)> Renaming;
  // The directory watcher's settings (tests: a buffer small enough to lose
  // a burst).
  windowsx::WatcherOptions Watcher;
  // Tests: told when an event enters the event queue ("queued"), joins a
  // batch ("batched") and has been applied ("applied").
  std::function<void(std::string_view stage, const windowsx::FSEvent& ev)> Trace;
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Brings the store in line with the disk for the folder and everything
  // below it.
  virtual errx::Error Walk(const contextx::Context& ctx, const std::string& relativePath) = 0;
  // Holds discovery: returns once no event is being applied and no folder
  // is being read, and none starts until the matching Start; several
  // holders may hold it at once. The context's error (and no hold) if it
  // ends first.
  virtual errx::Error Pause(const contextx::Context& ctx) = 0;
  // Ends one hold.
  virtual errx::Error Start(const contextx::Context& ctx) = 0;
  // Changes seen and not yet applied to the store (waiting in the event
  // queue or in the batch being gathered or applied).
  virtual size_t Pending() { return 0; }
};

// Starts discovery under ctx, its tasks counted in wg. Fails only when the
// directory watcher cannot be made.
using Factory = std::function<errx::Result<std::shared_ptr<Handle>>(const contextx::Context& ctx,
                                                                    syncx::WaitGroup& wg, Opts opts)>;

// The product's discovery: watches the account's folder (PathX's user path)
// from now until ctx ends.
errx::Result<std::shared_ptr<Handle>> New(const contextx::Context& ctx, syncx::WaitGroup& wg, Opts opts);

}  // namespace discover

// Local change discovery's interface: keeps the item store in step with the
// disk (directory watcher events, batched, and walks of the local tree) and
// hands changed folders to the check-changes queue. Discovery itself is its
// own component; the session makes it through a factory of this shape
// (user::Components).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

namespace discover {

using PathQueue = queuex::Queue<tools::StringQueueItem>;

// Walk progress: folders treated, folders requested so far.
using StatusFunc = std::function<void(uint64_t current, uint64_t total)>;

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
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Brings the store in line with the disk for the folder and everything
  // below it.
  virtual errx::Error Walk(const contextx::Context& ctx, const std::string& relativePath) = 0;
  // Asks event handling to pause after the current batch / to start again;
  // the context's error if it ends first.
  virtual errx::Error Pause(const contextx::Context& ctx) = 0;
  virtual errx::Error Start(const contextx::Context& ctx) = 0;
};

// Starts discovery under ctx, its tasks counted in wg. Fails only when the
// directory watcher cannot be made.
using Factory = std::function<errx::Result<std::shared_ptr<Handle>>(const contextx::Context& ctx,
                                                                    syncx::WaitGroup& wg, Opts opts)>;

}  // namespace discover

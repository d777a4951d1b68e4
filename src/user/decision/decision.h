// The decision executor's interface: takes each decision the decision
// watcher hands it, queues it for the workers (uploads apart), and settles
// it in the decision queue store once carried out. The executor itself is
// its own component; the session makes it through a factory of this shape
// (user::Components).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/api.h"
#include "db/userdb/userdb.h"
#include "fsync/fsync.h"
#include "remotefs/remotefs.h"
#include "user/decision_storage/decision_storage.h"
#include "user/pathx/pathx.h"
#include "user/shell/shell.h"
#include "user/tools/tools.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"
#include "x/queuex/queue.h"
#include "x/syncx/clock.h"

namespace decision {

// A decision under a unique key: never collapsed with another.
using DecisionItem = queuex::uniqueQueueItem<vantry::fsync::Decision>;
using WorkQueue = queuex::Queue<DecisionItem>;
using PathQueue = queuex::Queue<tools::StringQueueItem>;

class Handle {
 public:
  virtual ~Handle() = default;
  // Queues the decision for a worker: uploads to the upload queue,
  // everything else to the local decision queue.
  virtual void HandleDecision(const contextx::Context& ctx, const vantry::fsync::Decision& d) = 0;
  // Run by the workers: check the decision is still valid, carry it out,
  // settle it (a failed attempt is queued again).
  virtual void HandleDecisionNotUpload(const contextx::Context& ctx, const DecisionItem& item) = 0;
  virtual void HandleDecisionUploadLocal(const contextx::Context& ctx, const DecisionItem& item) = 0;
};

struct Opts {
  logx::Logger Logger;
  std::string Sub;
  std::function<bool()> AreHomeItemsPinnedByDefault;
  // The session's CancelDownload: cancels downloads at or below an OS path.
  std::function<void(const std::string& osPath)> CancelDownload;
  // Told before the executor renames an item itself (a conflict copy set
  // aside), so that the platform's rename notice for it is not taken for a
  // user's move; and after such a rename failed.
  std::function<void(const std::string& fromRp, const std::string& toRp)> OwnRename;
  std::function<void(const std::string& fromRp, const std::string& toRp)> OwnRenameFailed;
  std::shared_ptr<api::Handle> Api;
  std::shared_ptr<pathx::Handle> PathX;
  std::shared_ptr<remotefs::Handle> Rfs;
  std::shared_ptr<shell::Handle> Shell;
  std::shared_ptr<userdb::DB> DB;
  std::shared_ptr<vantry::fsync::Provider> SyncProvider;
  std::shared_ptr<PathQueue> CheckChangesQueue;
  std::shared_ptr<decision_storage::Handle> DecisionQueue;
  std::shared_ptr<PathQueue> HydrationChecks;
  std::shared_ptr<WorkQueue> LocalDecisionQueue;
  std::shared_ptr<WorkQueue> UploadQueue;
  syncx::Clock* Clock = nullptr;  // the real clock when null
};

// A decision that keeps failing (an entry no local file system can hold, a
// service that is down) is tried again at once for its first few failures,
// so that a passing fault costs a second, then after a delay that doubles
// up to a few minutes. Its failures are logged once an hour.
inline constexpr int kFastRetries = 3;
inline constexpr syncx::Duration kMaxRetryDelay = std::chrono::minutes(5);
// How long a decision that failed `failures` times in a row waits before it
// is queued again (the queue's own delay comes on top).
syncx::Duration RetryDelay(int failures);

using Factory = std::function<std::shared_ptr<Handle>(Opts opts)>;

// The product's executor.
std::shared_ptr<Handle> New(Opts opts);

}  // namespace decision

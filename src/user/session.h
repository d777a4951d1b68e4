// The session record, shared by the files of the session package: the
// session itself (session.cpp), its cloud-files callbacks (callbacks.cpp),
// on-demand download and rename handling. Not for other packages.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api.h"
#include "remotefs/remotefs.h"
#include "srv/auth/auth.h"
#include "user/decision_storage/decision_storage.h"
#include "user/localfs/localfs.h"
#include "user/pathx/pathx.h"
#include "user/rename.h"
#include "user/shell/shell.h"
#include "user/tools/tools.h"
#include "user/user.h"
#include "x/queuex/queue.h"
#include "x/syncx/sync.h"

namespace user {

namespace fsync = ::vantry::fsync;
using PathQueue = queuex::Queue<tools::StringQueueItem>;

class handle : public std::enable_shared_from_this<handle> {
 public:
  handle(const contextx::Context& ctx, logx::Logger l, std::string sub, std::shared_ptr<config::UsersDB> usersDB,
         std::function<bool()> areHomeItemsPinnedByDefault, notify::QueuePtr notQueue, Options opt);
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  // The start-up task: start-up, the main loop, the stop.
  void Run();

  // The engine's decision callback: files the decision in the decision
  // queue store unless the path rules skip its path.
  fsync::Error TakeDecision(const fsync::Canceller& c, const fsync::Decision& d);
  // Cancels every download whose signature begins with osPath (a folder's
  // path cancels everything below it).
  void CancelDownload(const std::string& osPath);
  // The cloud-files callbacks the sync root is connected with
  // (callbacks.cpp). A callback may arrive until the root is disconnected,
  // after the session's tasks have been waited for: one that starts work
  // must first check ctx and give up (telling the platform) once it ends.
  cfapi::CfCallbackRegistration Callbacks();
  // On-demand download (download.cpp): each fetch starts a download task
  // and returns at once; a cancel ends the download of that range.
  void fetchDataCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersFetchData& p);
  void cancelFetchDataCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersCancel& p);
  // Rename handling (rename.cpp): may a rename happen, and carrying out (or
  // undoing) one that happened.
  void notifyRenameCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersNotifyRename& p);
  void notifyRenameCompletionCallback(const cfapi::CfCallbackInfo& info,
                                      const cfapi::CfCallbackParametersNotifyRenameCompletion& p);
  const Components& components() const { return components_; }

 private:
  // The session's own context under the one it was given, so that the
  // session can also stop itself (its item store turned out damaged).
  const std::pair<contextx::Context, contextx::CancelFunc> own_;

 public:
  // The session record.
  const contextx::Context ctx;
  std::optional<cfapi::CfConnectionKey> key;  // set once connected
  const logx::Logger l;
  const notify::QueuePtr notQueue;
  const std::string sub;
  // Download signature -> that download (download.cpp).
  struct inProgressDownload {
    std::string osPath;
    uint64_t id = 0;  // tells a download from a later one of the same range
    contextx::CancelFunc cancel;
  };
  syncx::Map<std::string, inProgressDownload> inProgressDownloads;
  // The tasks of the components, the decision watcher and the downloads.
  syncx::WaitGroup childWg;
  std::shared_ptr<api::Handle> api;
  std::shared_ptr<discover::Handle> discover;
  std::shared_ptr<hydration::Handle> hydration;
  std::shared_ptr<pathx::Handle> pathx;
  std::shared_ptr<remotefs::Handle> rfs;
  std::shared_ptr<shell::Handle> shell;
  std::shared_ptr<userdb::DB> udb;
  std::shared_ptr<decision_storage::Handle> decisionQueue;
  // Beside the record: the clock of every delay, and the account's folder.
  syncx::Clock& clock;
  std::string userPath;
  // The renames under way (rename.cpp).
  renameRegistry renames{clock};
  // Set once start-up is complete: renames are refused before.
  std::atomic<bool> sessionReady{false};

 private:
  // Start-up steps; false when the session cannot run.
  bool startUp();
  errx::Result<std::string> createUserStorage();
  // Clean-up after a failed start-up step.
  void abandon(bool disconnect);
  void stop();

  void runMainLoop();
  void mainLoop();
  errx::Error initSync();
  void scheduleInitRetry();
  void checkChanges(const tools::StringQueueItem& item);
  // True when err says the item store is damaged: retrying cannot help, so
  // the session reports it once and stops.
  bool stopIfStoreDamaged(const errx::Error& err);

  errx::Error moveFsItemRemote(const std::string& src, const std::string& dst);
  errx::Error moveFsItemLocal(const std::string& src, const std::string& dst);
  void undoRename(const std::string& src, const std::string& dst, const std::string& srcOs, const std::string& dstOs);

  void runDecisionWatcher();
  void decisionWatcher();
  void takeDecision();

  const std::shared_ptr<config::UsersDB> usersDB_;
  const std::function<bool()> areHomeItemsPinnedByDefault_;
  Platform platform_;
  const Components components_;

  // Local state of the start-up task, used by the loops.
  std::unique_ptr<contextx::ContextGroup> ctxGrp_;
  std::shared_ptr<PathQueue> checkChangesQueue_;
  std::shared_ptr<PathQueue> hydrationChecks_;
  std::shared_ptr<decision::WorkQueue> localDecisionQueue_;
  std::shared_ptr<decision::WorkQueue> uploadQueue_;
  std::shared_ptr<localfs::LocalFS> localFS_;
  std::shared_ptr<fsync::Provider> syncProvider_;
  std::shared_ptr<decision::Handle> executor_;
  // Holds a token while the initial sync is still to be done.
  std::shared_ptr<syncx::Chan<char>> init_;
  std::shared_ptr<syncx::TimerHandle> initRetry_;
  bool initializing_ = false;
  bool folderExisted_ = true;

 public:
  // Work queued beside the decision queue store, counted into the remaining
  // items the status shows, so that it reads "Synchronized" only once none
  // is left. Shared with the store's reporter, which may outlive the loops.
  struct queuedWork {
    std::atomic<bool> initPending{true};
    std::atomic<int64_t> checking{0};
    // Weak: the components' own callbacks hold this record, so owning them
    // here would make cycles that outlive the session.
    std::mutex mu;
    std::weak_ptr<PathQueue> checks, hydrationChecks;
    std::weak_ptr<discover::Handle> discover;
    std::weak_ptr<decision_storage::Handle> decisions;
    // Everything above (the decision store counts its own decisions).
    int64_t Count() { return count(false); }
    // A progress report as sent: one that has come to its end reads
    // "Synchronized", so while anything is still queued the remaining items
    // are sent in its place.
    notify::SyncStatus Progress(notify::SyncStatusFlag flag, int64_t cur, int64_t total);

   private:
    int64_t count(bool withDecisions);
  };

 private:
  const std::shared_ptr<queuedWork> work_ = std::make_shared<queuedWork>();
};

}  // namespace user

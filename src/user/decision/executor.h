// The decision executor's insides, shared by its two files: the dispatch,
// the validity and retry cycle and the non-upload handlers (decision.cpp),
// and everything it does on the cloud-files side plus the upload
// (placeholder.cpp). Not for other packages; tests reach the seams below.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/api.h"
#include "user/decision/decision.h"
#include "x/errx/errx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace decision {

// Test seams.
struct Hooks {
  // Asked before each placeholder creation, conversion or update ("create",
  // "convert", "update") of the item at rpath; an error fails that call as
  // the platform would fail it.
  std::function<errx::Error(std::string_view op, std::string_view rpath)> beforePlaceholderWrite;
  // Called once the service has taken an upload, before the file is looked
  // at again.
  std::function<void(std::string_view rpath)> afterUpload;
  // Called once the local file was found to hold the remote bytes, before
  // it is marked so.
  std::function<void(std::string_view rpath)> afterSameContent;
};

std::shared_ptr<Handle> NewWithHooks(Opts opts, Hooks hooks);

// " (Local Conflict)" inserted before the extension of the last element
// (from its last "."; none: at the end); n > 1 adds " (n)" after it, for a
// name that is already taken.
std::string ConflictName(std::string_view osPath, int n = 1);

namespace detail {

namespace fsync = ::vantry::fsync;

// The failures logged at most once an hour per path.
inline constexpr std::string_view kCantCheck = "Can't check decision";
inline constexpr std::string_view kHandlingFailed = "Error handling decision";

// What handleCreateOrUpdateLocalPlaceholder gives back.
struct PlaceholderResult {
  bool pinned = false;
  std::optional<api::FolderChild> child;  // none: an existing folder was left alone
  errx::Error err;
};

class executor final : public Handle, public std::enable_shared_from_this<executor> {
 public:
  executor(Opts opts, Hooks hooks);
  ~executor() override;

  void HandleDecision(const contextx::Context& ctx, const fsync::Decision& d) override;
  void HandleDecisionNotUpload(const contextx::Context& ctx, const DecisionItem& item) override;
  void HandleDecisionUploadLocal(const contextx::Context& ctx, const DecisionItem& item) override;

  // Handlers, each for one path (decision.cpp).
  errx::Error handleDecisionCreateDirLocal(const contextx::Context& ctx, const std::string& rp);
  errx::Error handleDecisionCreateDirRemote(const contextx::Context& ctx, const std::string& rp);
  errx::Error handleDecisionDownloadRemote(const contextx::Context& ctx, const std::string& rp);
  errx::Error handleDecisionDeleteLocal(const contextx::Context& ctx, const std::string& rp);
  // Whether the service still holds an item at rp that the remote tree cache
  // does not show yet (an upload of a moment ago): its local copy stays.
  errx::Result<bool> stillOnTheService(const contextx::Context& ctx, const std::string& rp);
  // Whether the service holds an item at rp (one metadata request).
  errx::Result<bool> onTheService(const contextx::Context& ctx, const std::string& rp);
  // Whether the local item at rp is really gone, checked on disk right
  // before its deletion on the service. When it is still there the record
  // follows the disk again and its folder is checked anew.
  errx::Result<bool> goneLocally(const contextx::Context& ctx, const std::string& rp);
  errx::Error handleDecisionDeleteRemote(const contextx::Context& ctx, const std::string& rp);
  errx::Error handleDecisionConflict(const contextx::Context& ctx, const fsync::Decision& d);

  // The cloud-files side and the upload (placeholder.cpp).
  PlaceholderResult handleCreateOrUpdateLocalPlaceholder(const contextx::Context& ctx, const std::string& rp);
  errx::Result<bool> createPlaceholder(const std::string& parent, const api::FolderChild& child, bool supersede);
  std::pair<bool, cfapi::CfFsMetadata> folderChildToCfFSMetadata(const std::string& parent,
                                                                 const api::FolderChild& child);
  errx::Error convertToPlaceholder(const std::string& rp, bool dir, bool inSync);
  errx::Error markInSync(const std::string& rp, bool dir);
  // When the local file holds the bytes tagged remoteEtag, marks it in sync
  // and records it so; false when it holds other bytes.
  errx::Result<bool> keepSameContent(const std::string& rp, const std::string& osPath,
                                     const std::string& remoteEtag);
  errx::Error upload(const contextx::Context& ctx, const std::string& rp);
  // True when the file at osPath is a placeholder whose data is not all
  // here and the service has nothing at rp to read it from: a placeholder
  // moved locally while its remote item was deleted, trashed or moved, with
  // a move that could neither reach the service nor be undone.
  errx::Result<bool> dataGoneRemotely(const contextx::Context& ctx, const std::string& rp,
                                      const std::string& osPath);

  // True when the item at osPath is a placeholder the session made or
  // converted for rp and nothing changed it since (its in-sync mark holds).
  bool ownPlaceholderInSync(const std::string& rp, const std::string& osPath);

  // True when the file at osPath is a placeholder whose data is not all on
  // disk (an ordinary file: false).
  errx::Result<bool> dataNotAllHere(const std::string& osPath);

  // Nothing when the local item at rp holds only what was last synchronised
  // (so replacing or removing it loses nothing); otherwise why not.
  errx::Error checkNoUnsyncedChanges(const std::string& rp, const std::string& osPath);

 private:
  // Queues a failed attempt again: at once for its first failures, then
  // after RetryDelay.
  void retry(const contextx::Context& ctx, const DecisionItem& item, bool upload);
  // The item is settled: its failures are forgotten, and the next failure
  // of its path is logged at once.
  void forgetFailures(const DecisionItem& item);
  // Logs a failed attempt: at Error at most once an hour per message and
  // path, the others at Debug.
  void logFailure(std::string_view msg, const fsync::Decision& d, const errx::Error& err,
                  std::source_location loc = std::source_location::current());
  void addToUploadQueue(const contextx::Context& ctx, const DecisionItem& item);
  void addToLocalDecisionQueue(const contextx::Context& ctx, const DecisionItem& item);
  // Settles the decision in the decision queue store, with the messages.
  void settle(const contextx::Context& ctx, const fsync::Decision& d, bool ok);
  // Queues a change check of the folder at rp.
  void recheckFolder(const contextx::Context& ctx, const std::string& rp);
  errx::Error runNotUpload(const contextx::Context& ctx, const fsync::Decision& d);
  errx::Error fileUnchanged(const std::string& rp, const std::string& osPath);
  // A program that wrote to a new placeholder before its record existed
  // left a change nobody would record: record it now.
  void recordEarlyWrite(const std::string& rp, uint64_t size, const api::Time& modified);
  // Moves the local item at rp aside under its conflict name.
  errx::Error keepAsConflictCopy(const std::string& rp, const std::string& osPath, const std::string& target,
                                 bool file);
  errx::Error hook(std::string_view op, std::string_view rp);
  errx::Result<cfapi::CfProtectedHandle> openForCloudFiles(const std::string& osPath, bool dir);
  // A remote call under its own 15 s deadline.
  std::pair<contextx::Context, contextx::CancelFunc> remoteCall(const contextx::Context& ctx);

  const Opts o_;
  const Hooks hooks_;
  syncx::Clock& clock_;
  logx::Limiter failureLog_;
  // The decisions being retried, by queue key: failures in a row, and the
  // timer of one waiting out its delay.
  struct retrying {
    int failures = 0;
    std::shared_ptr<syncx::TimerHandle> timer;
  };
  std::mutex retryMu_;
  std::unordered_map<std::string, retrying> retrying_;
};

}  // namespace detail
}  // namespace decision

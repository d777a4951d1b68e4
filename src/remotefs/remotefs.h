// The remote tree cache: an in-memory image of the account's folder tree on
// the service, refreshed by polling once a second. Only folders whose
// service-side change time advanced are fetched again; after a whole check
// succeeded the new tree is swapped in and the changed folders go on the
// check-changes queue. Saved to "<userPath>-cache.json" when the account
// stops and loaded at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "fsync/definitions.h"
#include "user/tools/tools.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/queuex/queue.h"
#include "x/syncx/clock.h"
#include "x/syncx/sync.h"

namespace remotefs {

// At most this many metadata fetches run at a time within one check.
inline constexpr size_t maxGetMetadataRoutine = 80;
// Capacity of a check's request and answer queues.
inline constexpr size_t kQueueCapacity = 100000;
// The longest one metadata fetch of a check may take (the files API client
// also gives up on an answer that stalls): a stalled answer fails its check,
// which the next tick starts again, instead of halting every check.
inline constexpr std::chrono::minutes kFetchTimeLimit{10};
// While checks keep failing (the service is down or unreachable) the cache
// polls at once for the first few failures, then less and less often, up to
// this long between checks; the first check that succeeds brings back the
// one-second period. Errors of failed checks are logged once an hour.
inline constexpr int kFastFailedChecks = 3;
inline constexpr std::chrono::seconds kMaxOfflinePoll{30};
// The wait before the next check after `failures` failed checks in a row.
std::chrono::nanoseconds PollDelay(int failures);
// Folders nested deeper than this are not followed (no file system can hold
// them, and the tree's recursive walks stay bounded).
inline constexpr size_t kMaxDepth = 2048;
// A check that meets more folders than this fails: the depth cap alone lets
// a listing that holds its own ancestor twice ask for 2^2048 folders.
inline constexpr size_t kMaxFoldersPerCheck = 1000000;

using CheckQueue = queuex::Queue<tools::StringQueueItem>;
// Progress of a check: (answers processed, requests made so far).
using StatusCallback = std::function<void(uint64_t current, uint64_t total)>;

// One folder node: the folder's last answer and a node per sub-folder, under
// its local name.
struct cacheObject {
  std::shared_ptr<const api::Folder> Folder;
  std::map<std::string, std::shared_ptr<cacheObject>> Children;

  cacheObject() = default;
  cacheObject(const cacheObject&) = delete;
  cacheObject& operator=(const cacheObject&) = delete;
  // Releases deep trees without deep recursion.
  ~cacheObject();
};
using Tree = std::shared_ptr<cacheObject>;

// The cache file's document ({"Root": node|null}), with a closing line break.
std::string EncodeCache(const Tree& root);
// Errors on malformed JSON, wrong member types and trees deeper than
// kMaxDepth. Entries with unsafe local names are left out.
errx::Result<Tree> DecodeCache(std::string_view text);

// A copy with new nodes and maps that shares the Folder answers.
Tree DeepCopy(const Tree& t);
// The node of an account path, or null when the walk leaves the tree.
cacheObject* FindNode(const Tree& root, std::string_view path);
// Whether a remote name may become a local file name: one path element, not
// empty, not "." or "..", without "/", "\\", NUL or control characters.
bool IsSafeName(std::string_view name);
// Whether path is dir or lies below it, element by element ("/ab" is not
// below "/a").
bool Covers(std::string_view dir, std::string_view path);
// Adds path to the list of changed paths unless a path already there covers
// it: checking a folder checks its whole subtree. Returns whether it was added.
bool AddChangedPath(std::vector<std::string>& list, const std::string& path);

class Handle {
 public:
  virtual ~Handle() = default;
  // The engine's remote listing of a folder; waits while the cache is being
  // checked or the service is unreachable.
  virtual errx::Result<vantry::fsync::RemoteItems> GetChildren(std::string_view path) = 0;
  // A copy of one entry of its parent's listing.
  virtual errx::Result<api::FolderChild> GetChild(std::string_view path) = 0;
  virtual bool IsOnline() = 0;
};

// Test and tuning knobs; the defaults are the product's.
struct Options {
  syncx::Clock* clock = nullptr;  // the real clock when null
  // Called by the cache task after every check with its outcome.
  std::function<void(bool ok)> afterCheck;
  // Capacity of a check's request and answer queues.
  size_t queueCapacity = kQueueCapacity;
  size_t maxFoldersPerCheck = kMaxFoldersPerCheck;
};

// queue must outlive the cache's tasks (they are counted in wg).
std::shared_ptr<Handle> New(const contextx::Context& ctx, syncx::WaitGroup& wg,
                            std::shared_ptr<api::Handle> api, CheckQueue* queue, logx::Logger log,
                            StatusCallback status, std::string sub, std::string userPath,
                            Options opt = {});

}  // namespace remotefs

// The account's shell status updater: callers ask for an item's Explorer
// transfer status (and progress) or a folder refresh; requests wait 5 s in a
// queue keyed by the item's path, where a later request for the same path
// replaces the earlier one without postponing it, and one worker applies them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/clock.h"
#include "x/syncx/sync.h"

namespace shell {

// Explorer's transfer state of an item (SYNC_TRANSFER_STATUS).
enum OsUIStatus : uint32_t {
  OsUiStatusOk = 0,
  OsUiStatusNeedUpload = 1,
  OsUIStatusNeedDownload = 2,
  OsUIStatusTransfering = 4,
  OsUIStatusPaused = 8,
  OsUIStatusError = 16,
  OsUIStatusFetchingMetadata = 32,
  OsUIStatusUserRequestedRefresh = 64,
  OsUIStatusWarning = 128,
  OsUIStatusExcluded = 256,
  OsUIStatusIncomplete = 512,
};

// What the updater needs of the account's path rules.
class PathRules {
 public:
  virtual ~PathRules() = default;
  // Fails for a path the rules refuse.
  virtual errx::Result<std::string> RPathToOsPath(std::string_view rpath) const = 0;
};

class Handle {
 public:
  virtual ~Handle() = default;
  // Converts the account path with the path rules (their error when they
  // refuse it), then UpdateOsUiStatus2.
  virtual errx::Error UpdateOsUiStatus(std::string_view relativePath, OsUIStatus status,
                                       std::optional<uint64_t> transferCompleted = std::nullopt,
                                       std::optional<uint64_t> transferTotal = std::nullopt) = 0;
  // Queues a status for the item at the absolute path; fails only when the
  // updater's context has ended.
  virtual errx::Error UpdateOsUiStatus2(std::string_view fullPath, OsUIStatus status,
                                        std::optional<uint64_t> transferCompleted = std::nullopt,
                                        std::optional<uint64_t> transferTotal = std::nullopt) = 0;
  // Queues a refresh of the folder at the absolute path.
  virtual errx::Error UpdateDirStatus2(std::string_view fullPath) = 0;
};

// Seams for tests.
struct Options {
  syncx::Clock* clock = nullptr;                // the real clock when null
  std::function<errx::Error()> coInitialize;    // windowsx::CoInitializeEx when empty
};

// Starts the worker, counted in wg until ctx ends.
std::shared_ptr<Handle> New(contextx::Context ctx, syncx::WaitGroup& wg, logx::Logger log,
                            std::shared_ptr<const PathRules> paths, std::string sub,
                            Options opt = {});

}  // namespace shell

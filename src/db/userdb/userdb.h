// The item store of one account: the local tree as last synchronised, one
// JSON record per entry in an LMDB file, keyed by the entry's random
// identifier, with a short-lived cache of decoded records in front.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/dbtools/dbtools.h"
#include "db/model/model.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/clock.h"

namespace userdb {

using model::FileSystemItem;
using model::FileSystemItemChild;
using model::FileSystemItemUpdate;
using model::MoveItemFlags;
using model::MoveItemCommitedNo;
using model::MoveItemNone;

inline constexpr std::chrono::seconds cacheTTL{30};
inline constexpr std::chrono::seconds cacheSweepInterval{5};
inline constexpr const char* kBucket = "fs";
// The text of every operation's error once the store is closed (compare
// with dbtools::IsErrorString).
inline constexpr std::string_view kStoreClosed = "the item store is closed";

class DB {
 public:
  virtual ~DB() = default;
  // A deep copy of the record at rPath ("/" is the root).
  virtual errx::Result<FileSystemItem> GetFileSystemItem(const std::string& rPath) = 0;
  // Creates the record at rPath; its parent must exist. A directory's time and
  // size are zeroed, a file's time truncated to milliseconds.
  virtual errx::Error CreateFileSystemItem(const std::string& rPath, const FileSystemItem& item) = 0;
  // Applies the given fields; a change of time, size, or from folder to file
  // leaves the record CommitedNo; CommitedAwaitingRemoteDeletion marks the
  // whole subtree.
  virtual errx::Result<FileSystemItem> UpdateFileSystemItem(const std::string& rPath,
                                                            const FileSystemItemUpdate& update) = 0;
  // Deletes the record and its subtree.
  virtual errx::Error DeleteFileSystemItem(const std::string& rPath) = 0;
  // Creates the record at rPath as CreateFileSystemItem does, in place of
  // whatever record and subtree were there, in one step.
  virtual errx::Error ReplaceFileSystemItem(const std::string& rPath, const FileSystemItem& item) {
    if (auto err = DeleteFileSystemItem(rPath); err && !dbtools::IsNotFound(err)) return err;
    return CreateFileSystemItem(rPath, item);
  }
  // Moves the record (and so its subtree) or, with MoveItemCommitedNo, marks
  // the source awaiting remote deletion.
  virtual errx::Error MoveItem(const std::string& src, const std::string& dst, MoveItemFlags flags) = 0;
  // Flushes and closes the file and stops the cache sweeper. Later
  // operations fail.
  virtual void Close() = 0;
};

struct Options {
  // Drives the cache lifetime, its sweeper and the lock wait (tests pass a
  // FakeClock). RealClock() when null.
  syncx::Clock* clock = nullptr;
  std::chrono::milliseconds lockWait{2000};
  size_t initialMapSize = 16u << 20;
  // Every operation is one transaction that reaches the file before it
  // returns, so a crash of the program loses nothing. With a window the disk
  // flush follows within that time (an OS crash or power loss may lose that
  // much); with zero every operation waits for the disk.
  std::chrono::milliseconds syncWindow{1000};
  logx::Logger log;
};

// Opens (migrating a legacy layout first) "<accountPath>.db".
errx::Result<std::shared_ptr<DB>> NewUserDB(const std::string& sub, const std::string& accountPath,
                                            const Options& opts = {});

// The parent of an RPath and its last component, taken lexically
// ("/a/b" -> "/a", "b"; "/a" -> "/", "a").
std::string ParentPath(const std::string& rPath);
std::string LastComponent(const std::string& rPath);

// Number of records in the cache (tests).
size_t CacheSizeForTest(DB& db);

}  // namespace userdb

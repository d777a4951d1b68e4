// Reader of the legacy item-store layout, where every record is kept under
// its path and lists its children by their full paths. Used only to migrate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/dbtools/dbtools.h"
#include "db/dbtools/lmdbfile.h"
#include "db/model/model.h"
#include "x/errx/errx.h"

namespace olddb {

struct FileSystemItem {
  bool Dir = false;
  std::string Path;
  dbtools::WallTime ModifiedAt{};
  uint64_t Size = 0;
  std::string Etag;
  model::CommitedFlag Commited = model::CommitedYes;
  std::vector<std::string> Children;  // full paths, in key order
};

errx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text);

class DB {
 public:
  virtual ~DB() = default;
  // The record stored under rPath. A missing one is also removed from its
  // parent's children, so the next reader goes past it.
  virtual errx::Result<FileSystemItem> GetFileSystemItem(const std::string& rPath) = 0;
  virtual errx::Error Close() = 0;
};

// Opens "<accountPath>.db" and makes sure bucket "fs" and the root exist.
errx::Result<std::unique_ptr<DB>> NewUserDB(const std::string& sub, const std::string& accountPath,
                                            const dbtools::LMDBOptions& opts = {});

}  // namespace olddb

// The engine's local view of a folder, answered from the account's item
// store (which discovery and decision execution keep up to date), not from
// the disk; and the lock through which discovery holds listings off while it
// applies a batch of file-system events, so that the engine never lists a
// half-applied batch. Every listed child passes through HandleItem of the
// path rules, which keeps the special folders' desktop.ini files in place.
#pragma once

#include <memory>
#include <string>

#include "db/userdb/userdb.h"
#include "fsync/definitions.h"
#include "user/pathx/pathx.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"

namespace localfs {

class LocalFS : public vantry::fsync::LocalFS {
 public:
  // The children of a folder as last recorded. A folder the store does not
  // know lists as empty; any other store failure fails the whole listing.
  // Waits for the lock as long as needed.
  vantry::fsync::Error GetChildren(const std::string& relativePath,
                                   vantry::fsync::LocalItems& out) override = 0;
  // Takes the listing lock, or gives up with the context's error.
  virtual errx::Error Lock(const contextx::Context& ctx) = 0;
  // Only a holder calls it.
  virtual void Unlock() = 0;
};

std::shared_ptr<LocalFS> New(contextx::Context ctx, std::shared_ptr<userdb::DB> db, logx::Logger log,
                             std::shared_ptr<pathx::Handle> pathx, std::string sub);

}  // namespace localfs

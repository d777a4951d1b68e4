// The sync decision engine: walks a directory tree on the local and the remote side at once
// and emits one Decision per path that needs work. It never changes anything itself.
#pragma once

#include <memory>
#include <string>

#include "fsync/definitions.h"

// See definitions.h for why the namespace is nested.
namespace vantry::fsync {

struct CheckDecisionResult {
  Error err;        // set: the check could not be made; keep the decision for later
  bool ok = false;  // without err: whether the decision is still the one the engine takes
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Checks the whole tree from "/".
  virtual Error DoInitialSync(const Canceller& ctx) = 0;
  // Checks the children of the directory rPath and their subtrees.
  virtual Error CheckChanges(const Canceller& ctx, const std::string& rPath) = 0;
  // Re-runs the check for d's path alone and compares the fresh decision with d.
  virtual CheckDecisionResult CheckDecision(const Canceller& ctx, const Decision& d) = 0;
};

// The provider keeps the listers alive; the options never change afterwards. Concurrent checks
// on one provider are safe as far as the listers and the callback are.
std::unique_ptr<Provider> NewProvider(std::shared_ptr<LocalFS> local,
                                      std::shared_ptr<RemoteFS> remote, DecisionCallback callback,
                                      Options opts);

}  // namespace vantry::fsync

// The decision queue store: the decisions of one account that are not yet
// carried out, in a tree that mirrors the account's folders. A decision is
// handed out only while no decision is pending or in progress on any of its
// ancestors, so a folder is created, deleted or converted before anything
// inside it is touched, while other branches go on in parallel; two
// decisions of one path never run at once.
//
// The nodes that may be handed out now are kept in a list, and each folder
// indexes its own children, so handing out, adding beside the last add and
// settling a handed-out decision cost the same whatever the size of the
// tree, plus the decisions a settle releases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fsync/definitions.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"
#include "x/syncx/chan.h"
#include "x/syncx/clock.h"

namespace decision_storage {

namespace fsync = ::vantry::fsync;

inline constexpr std::string_view kNoNextDecision = "No next decision";
// Made once; GetNext returns this very value and callers compare by identity.
const errx::Error& ErrNoNextDecision();

// The wake-up signal for takers carries no data.
struct Signal {};

// Called every second with the number of pending and in-progress decisions.
using ProgressFunc = std::function<void(int64_t length)>;

// The three fields by which a settled decision must match the stored one.
inline bool SameWork(const fsync::Decision& a, const fsync::Decision& b) {
  return a.Flag == b.Flag && a.RemoteIsDir == b.RemoteIsDir && a.RemoteValidEtag == b.RemoteValidEtag;
}

class Handle {
 public:
  virtual ~Handle() = default;
  // Stores the decision on its path's node, replacing one already there.
  // A decision added while an older, different one of the path is in
  // progress waits until that one is settled.
  virtual errx::Error Add(const contextx::Context& ctx, const fsync::Decision& d) = 0;
  // One decision that may run now (marked in progress), or
  // ErrNoNextDecision().
  virtual errx::Result<fsync::Decision> GetNext(const contextx::Context& ctx) = 0;
  // Settles a handed-out decision as done. One that does not match the
  // stored decision (Flag, RemoteIsDir, RemoteValidEtag) changes nothing.
  virtual errx::Error Succeed(const contextx::Context& ctx, const fsync::Decision& d) = 0;
  // Settles it as failed or no longer valid: the pending decisions of its
  // whole subtree go with it (the next change check emits them again if they
  // are still needed); decisions in progress below it stay until settled.
  virtual errx::Error Failed(const contextx::Context& ctx, const fsync::Decision& d) = 0;
  // Pending and in-progress decisions.
  virtual int64_t Length() = 0;
  // Signalled after each change and each successful hand-out; signals
  // raised while one is pending merge.
  virtual syncx::Chan<Signal>& NewItem() = 0;
};

struct Options {
  syncx::Clock* clock = nullptr;  // drives the progress reporter; the real clock when null
};

// Every operation that waits for the store's lock gives up with its
// context's error. With a progress operation, a reporter task calls it every
// second until ctx ends (the store waits for that task when destroyed).
std::shared_ptr<Handle> New(const contextx::Context& ctx, logx::Logger log, std::string sub,
                            ProgressFunc progress = nullptr, Options opt = {});

// Tests: takes the store's lock; the returned operation releases it.
std::function<void()> HoldLockForTest(Handle& h);

}  // namespace decision_storage

// The three worker pools of a session: decision workers and upload workers
// run the executor on the items of their queue; hydration workers check
// paths against the hydration policy and retry those not done. Each pool is
// started by one call, counts itself in the session's tasks, stops when its
// context ends and restarts a worker that fails unexpectedly. The pools are
// their own component; the session starts them through starters of these
// shapes (user::Components).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/userdb/userdb.h"
#include "user/decision/decision.h"
#include "user/hydration/hydration.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"
#include "x/syncx/clock.h"
#include "x/syncx/sync.h"

namespace workers {

inline constexpr int maxParallelDecisions = 80;
inline constexpr int maxParallelUploads = 20;
inline constexpr int maxParallelHydrations = 20;

// NewDecisionWorker and NewUploadWorker: the pool context, the session's
// count of running tasks, the logger, the executor, the pool's queue, sub.
using DecisionPoolStarter =
    std::function<void(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                       std::shared_ptr<decision::Handle> executor,
                       std::shared_ptr<decision::WorkQueue> queue, std::string sub)>;

// NewHydrationWorker: the pool context, the session's count, the logger, the
// hydration policy, the hydration-check queue, the item store, sub, and the
// clock of the pool's 10 s retry queue (the real clock when null).
using HydrationPoolStarter =
    std::function<void(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                       std::shared_ptr<hydration::Handle> policy,
                       std::shared_ptr<decision::PathQueue> hydrationChecks,
                       std::shared_ptr<userdb::DB> db, std::string sub, syncx::Clock* clock)>;

// The product's pools. Each returns at once; the pool is counted as one task
// in wg until its context has ended and every worker with it.
void NewDecisionWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                       std::shared_ptr<decision::Handle> executor, std::shared_ptr<decision::WorkQueue> queue,
                       std::string sub);
void NewUploadWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                     std::shared_ptr<decision::Handle> executor, std::shared_ptr<decision::WorkQueue> queue,
                     std::string sub);
void NewHydrationWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                        std::shared_ptr<hydration::Handle> policy,
                        std::shared_ptr<decision::PathQueue> hydrationChecks, std::shared_ptr<userdb::DB> db,
                        std::string sub, syncx::Clock* clock);

}  // namespace workers

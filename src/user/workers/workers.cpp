// The worker pools of a session.
#include "user/workers/workers.h"

#include <exception>
#include <thread>
#include <vector>

#include "db/dbtools/dbtools.h"
#include "user/tools/tools.h"
#include "x/queuex/queue.h"
#include "x/syncx/select.h"

namespace workers {
namespace {

using namespace std::chrono_literals;
using PathItem = tools::StringQueueItem;

constexpr syncx::Duration kHydrationRetry = 10s;

// One pool: its own count of running workers and one cancel per worker.
// Everything else a worker needs is in the loop it runs.
struct pool {
  pool(contextx::Context c, logx::Logger log, std::string s, std::string k)
      : ctx(std::move(c)), l(std::move(log)), sub(std::move(s)), kind(std::move(k)) {}
  const contextx::Context ctx;
  const logx::Logger l;
  const std::string sub;
  const std::string kind;  // "Decision", "Upload", "Hydration"
  syncx::WaitGroup childWg;
  std::vector<contextx::CancelFunc> cancels;
};

using Loop = std::function<void(const contextx::Context& ctx)>;

// A fault in an iteration is caught here and the loop runs again with the
// same context and queue; the worker stays counted in the pool throughout.
void runWorker(const std::shared_ptr<pool>& p, const contextx::Context& ctx, const Loop& loop) {
  const logx::Field user = logx::Str("user", p->sub);
  for (;;) {
    try {
      loop(ctx);
      return;
    } catch (const std::exception& e) {
      p->l.Error(p->kind + " worker crashed! Restarting", {user, logx::Err(errx::Error::New(e.what()))});
    } catch (...) {
      p->l.Error(p->kind + " worker! Restarting", {user});
    }
    if (ctx.IsDone()) return;
  }
}

// Starts n workers of the loop made by makeLoop and the pool's stop task,
// which runs onStop once every worker has ended.
void startPool(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log, std::string sub,
               std::string kind, int n, const std::function<Loop()>& makeLoop, std::function<void()> onStop) {
  std::string lower = kind;
  lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  log.Info("Starting " + lower + " workers", {logx::Str("user", sub)});
  auto p = std::make_shared<pool>(ctx, std::move(log), std::move(sub), std::move(kind));
  for (int i = 0; i < n; ++i) {
    auto [c, cancel] = contextx::WithCancel(p->ctx);
    p->cancels.push_back(cancel);
    syncx::Go(p->childWg, [p, c = c, loop = makeLoop()] { runWorker(p, c, loop); });
  }
  syncx::Go(wg, [p, lower, onStop = std::move(onStop)] {
    p->ctx.Done().Wait();
    for (auto& cancel : p->cancels) cancel();
    p->childWg.Wait();
    if (onStop) onStop();
    p->l.Info("Stopping " + lower + " workers", {logx::Str("user", p->sub)});
  });
}

}  // namespace

void NewDecisionWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                       std::shared_ptr<decision::Handle> executor, std::shared_ptr<decision::WorkQueue> queue,
                       std::string sub) {
  auto makeLoop = [executor, queue, log, sub]() -> Loop {
    return [executor, queue, log, sub](const contextx::Context& ctx) {
      for (;;) {
        auto item = queue->Recv(ctx);
        if (!item) return;
        const auto& d = item->Value();
        if (log.Enabled(logx::Level::Debug)) {
          log.Debug("Processing item", {logx::Str("user", sub), logx::Str("relative_path", d.RelativePath),
                                        logx::Str("decision", vantry::fsync::ToString(d.Flag)),
                                        logx::Json("why", d.Why.ToJSONString())});
        }
        auto [c, cancel] = contextx::WithCancel(ctx);
        struct Cancel {
          contextx::CancelFunc f;
          ~Cancel() { f(); }
        } cancelOnExit{cancel};
        executor->HandleDecisionNotUpload(c, *item);
      }
    };
  };
  startPool(ctx, wg, log, sub, "Decision", maxParallelDecisions, makeLoop, nullptr);
}

void NewUploadWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                     std::shared_ptr<decision::Handle> executor, std::shared_ptr<decision::WorkQueue> queue,
                     std::string sub) {
  auto makeLoop = [executor, queue]() -> Loop {
    return [executor, queue](const contextx::Context& ctx) {
      for (;;) {
        auto item = queue->Recv(ctx);
        if (!item) return;
        auto [c, cancel] = contextx::WithCancel(ctx);
        struct Cancel {
          contextx::CancelFunc f;
          ~Cancel() { f(); }
        } cancelOnExit{cancel};
        executor->HandleDecisionUploadLocal(c, *item);
      }
    };
  };
  startPool(ctx, wg, log, sub, "Upload", maxParallelUploads, makeLoop, nullptr);
}

namespace {

// What the hydration workers share: the retry queue and the paths being
// checked right now.
struct hydrationShared {
  std::shared_ptr<hydration::Handle> policy;
  std::shared_ptr<decision::PathQueue> checks;
  std::shared_ptr<decision::PathQueue> delayedQueue;
  contextx::CancelFunc cancelDlq;
  syncx::Map<std::string, char> processingItems;
  std::shared_ptr<userdb::DB> db;
  logx::Logger l;
  std::string sub;

  // Whether nothing is left to do for the path now.
  bool isDone(const std::string& rp) {
    auto rec = db->GetFileSystemItem(rp);
    if (!rec) {
      const errx::Error& err = rec.error();
      if (dbtools::IsNotFound(err)) return true;
      if (dbtools::IsErrorString(err, userdb::kStoreClosed)) return false;  // the session is stopping
      l.Error("Error getting db status for hydration item choice",
              {logx::Str("user", sub), logx::Str("relativePath", rp), logx::Err(err)});
      return false;
    }
    if (rec->Commited != vantry::fsync::CommitedYes) return true;
    return policy->CheckHydration(rp);
  }

  void loop(const contextx::Context& ctx) {
    for (;;) {
      std::optional<PathItem> delayed, fresh;
      int i = syncx::Select(syncx::OnEvent(ctx.Done()), syncx::Recv(delayedQueue->Queue(), delayed),
                            syncx::Recv(checks->Queue(), fresh));
      if (i == 0) return;
      PathItem item = i == 1 ? std::move(*delayed) : std::move(*fresh);
      // One check per path at a time; the holder queues it again if needed,
      // once it has let go of the path (so that it can never come back
      // while still held, and be dropped).
      if (processingItems.LoadOrStore(item.s, 0).second) continue;
      bool done = true;
      try {
        done = isDone(item.s);
      } catch (...) {
        processingItems.Delete(item.s);
        throw;
      }
      processingItems.Delete(item.s);
      if (done) continue;
      auto [c, cancel] = contextx::WithCancel(ctx);
      (void)delayedQueue->Add(c, item);
      cancel();
    }
  }
};

}  // namespace

void NewHydrationWorker(const contextx::Context& ctx, syncx::WaitGroup& wg, logx::Logger log,
                        std::shared_ptr<hydration::Handle> policy,
                        std::shared_ptr<decision::PathQueue> hydrationChecks, std::shared_ptr<userdb::DB> db,
                        std::string sub, syncx::Clock* clock) {
  auto s = std::make_shared<hydrationShared>();
  s->policy = std::move(policy);
  s->checks = std::move(hydrationChecks);
  s->db = std::move(db);
  s->l = log;
  s->sub = sub;
  auto [dctx, cancelDlq] = contextx::WithCancel(ctx);
  s->cancelDlq = cancelDlq;
  s->delayedQueue = queuex::NewQueue<PathItem>(dctx, {kHydrationRetry, false}, clock ? *clock : syncx::RealClock());
  auto makeLoop = [s]() -> Loop {
    return [s](const contextx::Context& c) { s->loop(c); };
  };
  startPool(ctx, wg, std::move(log), std::move(sub), "Hydration", maxParallelHydrations, makeLoop,
            [s] { s->cancelDlq(); });
}

}  // namespace workers

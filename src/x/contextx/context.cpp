/*
 * Cancellation contexts are a tree of shared nodes. Each node holds its done event, its error, a
 * deadline, a strong pointer to its parent and weak pointers to its children. Cancelling a node
 * records the first error, sets the event and passes the same error down to every live child. A
 * node being destroyed unlinks itself from its parent. A deadline is a clock timer that cancels
 * the node through a weak pointer, so the timer never keeps a node alive.
 */
#include "x/contextx/context.h"

#include <mutex>
#include <unordered_map>

#include "x/syncx/select.h"

namespace contextx {

const errx::Error& Canceled() {
  static const errx::Error e = errx::Error::New("context canceled");
  return e;
}

const errx::Error& DeadlineExceeded() {
  static const errx::Error e = errx::Error::New("context deadline exceeded");
  return e;
}

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  std::mutex mu;
  syncx::Event done;
  errx::Error err;
  std::optional<syncx::TimePoint> deadline;
  std::shared_ptr<Node> parent;
  std::unordered_map<Node*, std::weak_ptr<Node>> children;
  std::shared_ptr<syncx::TimerHandle> timer;

  // The parent is held by a strong pointer, so it is still alive here and its map can be edited
  // under its own lock.
  ~Node() {
    if (parent) {
      std::lock_guard<std::mutex> l(parent->mu);
      parent->children.erase(this);
    }
    if (timer) timer->Stop();
  }

  // The whole subtree is cancelled before this returns, also when another
  // task is cancelling it at the same time (it holds the lock until done).
  // Locks are only ever taken parent before child.
  void Cancel(const errx::Error& why) {
    // Declared before the lock so it is destroyed after the unlock: if a child's last owner is
    // this vector, that child's destructor locks this node's mutex.
    std::vector<std::shared_ptr<Node>> kids;  // released after the lock
    std::lock_guard<std::mutex> l(mu);
    // Only the first cause is kept: a context cancelled by hand and then reached by its deadline
    // still reports Canceled().
    if (err) return;
    err = why;
    for (auto& [raw, w] : children) {
      if (auto k = w.lock()) kids.push_back(std::move(k));
    }
    children.clear();
    if (timer) timer->Stop();
    done.Set();
    // Runs while this node's lock is still held, so no caller sees this node done before its
    // subtree is done too.
    for (auto& k : kids) k->Cancel(why);
  }
};

namespace {

// The background node is shared and never cancelled.
const std::shared_ptr<Context::Node>& BackgroundNode() {
  // The node is never destroyed, so contexts still alive while statics are being torn down keep
  // pointing at a valid node.
  static const auto* n = new std::shared_ptr<Context::Node>(std::make_shared<Context::Node>());
  return *n;
}

// Links child under parent; cancels it at once if the parent is already done.
void Attach(const std::shared_ptr<Context::Node>& parent, const std::shared_ptr<Context::Node>& child) {
  // The background node is never cancelled, so its children need no link, map entry or lock.
  if (parent == BackgroundNode()) return;
  errx::Error perr;
  {
    std::lock_guard<std::mutex> l(parent->mu);
    perr = parent->err;
    if (!perr) {
      parent->children.emplace(child.get(), child);
      child->parent = parent;
    }
  }
  // The child is not yet reachable by anyone else, so cancelling it outside the parent's lock
  // keeps the parent-before-child lock order.
  if (perr) child->Cancel(perr);
}

}  // namespace

Context::Context() : n_(BackgroundNode()) {}

const syncx::Event& Context::Done() const { return n_->done; }

errx::Error Context::Err() const {
  std::lock_guard<std::mutex> l(n_->mu);
  return n_->err;
}

std::optional<syncx::TimePoint> Context::Deadline() const {
  std::lock_guard<std::mutex> l(n_->mu);
  return n_->deadline;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  // Copied only so that Deadline() reports it; the parent's own timer enforces it through the
  // parent's cancel.
  n->deadline = parent.Deadline();
  Attach(parent.n_, n);
  std::weak_ptr<Context::Node> w = n;
  CancelFunc cancel = [n] { n->Cancel(Canceled()); };
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, syncx::TimePoint deadline,
                                            syncx::Clock& clock) {
  auto pd = parent.Deadline();
  // An earlier or equal parent deadline already bounds the child, so no timer is made. For
  // example, with the parent due at 10 s and the child asked for 20 s, the child reports 10 s.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto n = std::make_shared<Context::Node>();
  n->deadline = deadline;
  Attach(parent.n_, n);
  std::weak_ptr<Context::Node> w = n;
  auto left = deadline - clock.Now();
  if (left <= syncx::Duration::zero()) {
    // A deadline already in the past cancels the context before it is returned.
    n->Cancel(DeadlineExceeded());
  } else {
    auto h = clock.AfterFunc(left, [w] {
      if (auto node = w.lock()) node->Cancel(DeadlineExceeded());
    });
    std::lock_guard<std::mutex> l(n->mu);
    // The timer may already have fired, or the parent may have cancelled the node, between
    // AfterFunc and taking the lock; the handle is then stopped instead of stored.
    if (n->err) {
      h->Stop();
    } else {
      n->timer = std::move(h);
    }
  }
  CancelFunc cancel = [n] { n->Cancel(Canceled()); };
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, syncx::Duration d,
                                           syncx::Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

errx::Error Sleep(const Context& ctx, syncx::Duration d, syncx::Clock& clock) {
  if (ctx.IsDone()) return ctx.Err();
  if (d <= syncx::Duration::zero()) return {};
  syncx::Timer t(clock, d);
  if (syncx::Select(syncx::OnEvent(ctx.Done()), syncx::OnEvent(t.C())) == 0) return ctx.Err();
  return {};
}

namespace {

class Group : public ContextGroup {
 public:
  explicit Group(Context parent) : ctx_(std::move(parent)) {}
  ~Group() override = default;
  Context WithCancel() override {
    auto [c, cancel] = contextx::WithCancel(ctx_);
    cancels_.push_back(std::move(cancel));
    return c;
  }
  void Cancel() override {
    // Clearing makes a second Cancel do nothing and drops the functions, which hold their nodes
    // strongly.
    for (auto& c : cancels_) c();
    cancels_.clear();
  }

 private:
  Context ctx_;
  std::vector<CancelFunc> cancels_;
};

}  // namespace

std::unique_ptr<ContextGroup> NewContextGroup(const Context& parent) {
  return std::make_unique<Group>(parent);
}

}  // namespace contextx

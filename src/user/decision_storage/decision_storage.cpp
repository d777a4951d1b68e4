#include "user/decision_storage/decision_storage.h"

#include <atomic>
#include <thread>
#include <unordered_map>
#include <vector>

#include "user/tools/tools.h"
#include "x/syncx/select.h"

namespace decision_storage {
namespace {

using namespace std::chrono_literals;

struct Node {
  std::string name;
  Node* parent = nullptr;
  // Keys view the children's own names.
  std::unordered_map<std::string_view, std::unique_ptr<Node>> children;
  // The pending or in-progress decision of exactly this path.
  std::unique_ptr<fsync::Decision> decision;
  // A different decision added while `decision` is in progress: it runs
  // once that one is settled.
  std::unique_ptr<fsync::Decision> next;
  bool processing = false;
  // Links of the list of nodes that may be handed out now.
  bool ready = false;
  Node* prevReady = nullptr;
  Node* nextReady = nullptr;

  Node() = default;
  Node(std::string n, Node* p) : name(std::move(n)), parent(p) {}
  // Deep trees go without deep recursion.
  ~Node() {
    std::vector<std::unique_ptr<Node>> stack;
    for (auto& [k, c] : children) stack.push_back(std::move(c));
    children.clear();
    while (!stack.empty()) {
      std::unique_ptr<Node> n = std::move(stack.back());
      stack.pop_back();
      for (auto& [k, c] : n->children) stack.push_back(std::move(c));
      n->children.clear();
    }
  }
};

// Visits the nodes with a decision directly below n (not looking further
// down once a decision is found), without recursion.
template <class F>
void ForEachTopBelow(Node* n, F&& visit) {
  std::vector<Node*> stack;
  for (auto& [k, c] : n->children) stack.push_back(c.get());
  while (!stack.empty()) {
    Node* c = stack.back();
    stack.pop_back();
    if (c->decision) {
      visit(c);
      continue;
    }
    for (auto& [k, g] : c->children) stack.push_back(g.get());
  }
}

class store final : public Handle {
 public:
  store(const contextx::Context& ctx, logx::Logger log, std::string sub, ProgressFunc progress, Options opt)
      : log_(std::move(log)), sub_(std::move(sub)), clock_(opt.clock ? *opt.clock : syncx::RealClock()) {
    root_.name = "root";
    if (progress) {
      auto [c, cancel] = contextx::WithCancel(ctx);
      stopReporter_ = cancel;
      reporter_ = std::thread([this, c = c, progress = std::move(progress)] { report(c, progress); });
    }
  }

  ~store() override {
    if (reporter_.joinable()) {
      stopReporter_();
      reporter_.join();
    }
  }

  errx::Error Add(const contextx::Context& ctx, const fsync::Decision& d) override {
    auto copy = std::make_unique<fsync::Decision>(d);
    if (auto err = lck_.Lock(ctx)) return err;
    Node* n = walk(d.RelativePath, true);
    if (n->decision && n->processing) {
      // Two decisions of one path never run at once: a different one waits
      // for the one in progress.
      if (SameWork(*n->decision, *copy)) {
        n->decision = std::move(copy);
        n->next.reset();
      } else {
        n->next = std::move(copy);
      }
    } else if (n->decision) {
      n->decision = std::move(copy);
    } else {
      n->decision = std::move(copy);
      length_.fetch_add(1, std::memory_order_relaxed);
      if (!blockedAbove(n)) {
        pushReady(n);
        // What was ready below now waits for this one.
        ForEachTopBelow(n, [&](Node* c) {
          if (c->ready) removeReady(c);
        });
      }
    }
    lck_.Unlock();
    notifyNewItem();
    return {};
  }

  errx::Result<fsync::Decision> GetNext(const contextx::Context& ctx) override {
    if (auto err = lck_.Lock(ctx)) return err;
    Node* n = readyHead_;
    if (!n) {
      lck_.Unlock();
      return ErrNoNextDecision();
    }
    removeReady(n);
    n->processing = true;
    fsync::Decision out = *n->decision;
    notifyNewItem();
    lck_.Unlock();
    return out;
  }

  errx::Error Succeed(const contextx::Context& ctx, const fsync::Decision& d) override {
    return settle(ctx, d, false);
  }
  errx::Error Failed(const contextx::Context& ctx, const fsync::Decision& d) override {
    return settle(ctx, d, true);
  }

  int64_t Length() override { return length_.load(std::memory_order_relaxed); }
  syncx::Chan<Signal>& NewItem() override { return newItem_; }

  tools::SlotLock& Lock() { return lck_; }

 private:
  void notifyNewItem() { (void)newItem_.TrySend(Signal{}); }

  // The node of a path; with create, missing nodes are made on the way.
  // "/" is the root.
  Node* walk(std::string_view path, bool create) {
    Node* n = &root_;
    if (path.empty() || path == "/") return n;
    size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view name = path.substr(start, end - start);
      auto it = n->children.find(name);
      if (it != n->children.end()) {
        n = it->second.get();
      } else if (!create) {
        return nullptr;
      } else {
        auto child = std::make_unique<Node>(std::string(name), n);
        Node* c = child.get();
        n->children.emplace(std::string_view(c->name), std::move(child));
        n = c;
      }
      if (end >= path.size()) return n;
      start = end + 1;
    }
  }

  static bool blockedAbove(const Node* n) {
    for (const Node* p = n->parent; p; p = p->parent) {
      if (p->decision) return true;
    }
    return false;
  }

  void pushReady(Node* n) {
    n->ready = true;
    n->prevReady = readyTail_;
    n->nextReady = nullptr;
    if (readyTail_) {
      readyTail_->nextReady = n;
    } else {
      readyHead_ = n;
    }
    readyTail_ = n;
  }

  void removeReady(Node* n) {
    if (n->prevReady) {
      n->prevReady->nextReady = n->nextReady;
    } else {
      readyHead_ = n->nextReady;
    }
    if (n->nextReady) {
      n->nextReady->prevReady = n->prevReady;
    } else {
      readyTail_ = n->prevReady;
    }
    n->ready = false;
    n->prevReady = n->nextReady = nullptr;
  }

  // n holds no decision any more: what waited for it below may run, unless
  // an ancestor still holds one.
  void release(Node* n) {
    if (blockedAbove(n)) return;
    ForEachTopBelow(n, [&](Node* c) {
      if (!c->processing && !c->ready) pushReady(c);
    });
  }

  // The node's decision is done with; a replacement waiting for it becomes
  // pending in its place.
  void clearDecision(Node* n) {
    if (n->ready) removeReady(n);
    n->processing = false;
    if (n->next) {
      n->decision = std::move(n->next);
      if (!blockedAbove(n)) pushReady(n);
      return;
    }
    n->decision.reset();
    length_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Drops the pending decisions below n and the nodes left empty; those in
  // progress stay until their own settling.
  void dropPendingBelow(Node* n) {
    // Post-order without recursion: children before their parent.
    std::vector<std::pair<Node*, bool>> stack;
    for (auto& [k, c] : n->children) stack.emplace_back(c.get(), false);
    while (!stack.empty()) {
      auto [c, visited] = stack.back();
      if (!visited) {
        stack.back().second = true;
        for (auto& [k, g] : c->children) stack.emplace_back(g.get(), false);
        continue;
      }
      stack.pop_back();
      if (c->decision && !c->processing) {
        if (c->ready) removeReady(c);
        c->decision.reset();
        length_.fetch_sub(1, std::memory_order_relaxed);
      }
      c->next.reset();
      if (!c->decision && c->children.empty()) c->parent->children.erase(std::string_view(c->name));
    }
  }

  // Removes child from parent, or the chain of ancestors that would be left
  // without a decision and without other children.
  void removeFromParent(Node* parent, Node* child) {
    while (!parent->decision && parent->parent && parent->children.size() == 1) {
      child = parent;
      parent = parent->parent;
    }
    log_.Debug("Deleting child",
               {logx::Str("user", sub_), logx::Str("parent", parent->name), logx::Str("child", child->name)});
    parent->children.erase(std::string_view(child->name));
  }

  errx::Error settle(const contextx::Context& ctx, const fsync::Decision& d, bool failed) {
    if (auto err = lck_.Lock(ctx)) return err;
    Node* n = walk(d.RelativePath, false);
    if (n && n->decision && SameWork(*n->decision, d)) {
      if (failed) dropPendingBelow(n);
      clearDecision(n);
      if (!n->decision) {
        if (n->children.empty() && n->parent) {
          removeFromParent(n->parent, n);
        } else {
          release(n);
        }
      }
    }
    lck_.Unlock();
    notifyNewItem();
    return {};
  }

  void report(const contextx::Context& ctx, const ProgressFunc& progress) {
    for (;;) {
      syncx::Timer tick(clock_, 1s);
      if (syncx::Select(syncx::OnEvent(ctx.Done()), syncx::OnEvent(tick.C())) == 0) return;
      progress(Length());
    }
  }

  const logx::Logger log_;
  const std::string sub_;
  syncx::Clock& clock_;
  tools::SlotLock lck_;
  syncx::Chan<Signal> newItem_{1};
  Node root_;
  Node* readyHead_ = nullptr;
  Node* readyTail_ = nullptr;
  std::atomic<int64_t> length_{0};
  contextx::CancelFunc stopReporter_;
  std::thread reporter_;
};

}  // namespace

const errx::Error& ErrNoNextDecision() {
  static const errx::Error e = errx::Error::New(std::string(kNoNextDecision));
  return e;
}

std::shared_ptr<Handle> New(const contextx::Context& ctx, logx::Logger log, std::string sub, ProgressFunc progress,
                            Options opt) {
  return std::make_shared<store>(ctx, std::move(log), std::move(sub), std::move(progress), opt);
}

std::function<void()> HoldLockForTest(Handle& h) {
  auto& s = dynamic_cast<store&>(h);
  s.Lock().Lock();
  return [&s] { s.Lock().Unlock(); };
}

}  // namespace decision_storage

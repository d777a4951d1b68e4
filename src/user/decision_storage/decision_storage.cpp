#include "user/decision_storage/decision_storage.h"

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "user/tools/tools.h"
#include "x/syncx/select.h"
#include "x/syncx/slotlock.h"

namespace decision_storage {
namespace {

using namespace std::chrono_literals;

struct Node;

// Nodes by a text key: open addressing with linear probing and the key's
// hash kept in the slot, so that a probe reads one array. Traits give a
// node's key and hash. The table shrinks as it empties, so walking its
// slots costs about its size.
template <class Traits>
class NodeIndex {
 public:
  NodeIndex() = default;
  NodeIndex(const NodeIndex&) = delete;
  NodeIndex& operator=(const NodeIndex&) = delete;

  size_t Size() const { return count_; }

  Node* Find(std::string_view key, uint64_t h) const {
    if (count_ == 0) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (s.hash == h && Traits::Key(s.node) == key) return s.node;
    }
  }
  // n is not in the table yet.
  void Insert(Node* n) {
    if ((count_ + 1) * 2 > capacity()) resize(capacity() ? capacity() * 2 : kSmallest);
    place(Slot{Traits::Hash(n), n});
    ++count_;
  }
  void Erase(const Node* n) {
    size_t i = Traits::Hash(n) & mask_;
    while (slots_[i].node != n) i = (i + 1) & mask_;
    // Shift back the entries that probed past the freed slot.
    for (size_t j = (i + 1) & mask_; slots_[j].node; j = (j + 1) & mask_) {
      size_t home = slots_[j].hash & mask_;
      bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
    if (count_ == 0) {
      Release();
    } else if (capacity() > kSmallest && count_ * 8 < capacity()) {
      resize(capacity() / 2);
    }
  }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].node) f(slots_[i].node);
    }
  }
  void Release() {
    slots_.reset();
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Node* node = nullptr;
  };
  static constexpr size_t kSmallest = 4;

  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  void place(Slot s) {
    size_t i = s.hash & mask_;
    while (slots_[i].node) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  void resize(size_t cap) {
    const size_t oldCap = capacity();
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_ = std::make_unique<Slot[]>(cap);
    mask_ = cap - 1;
    for (size_t i = 0; i < oldCap; ++i) {
      if (old[i].node) place(old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

struct ByName {
  static std::string_view Key(const Node* n);
  static uint64_t Hash(const Node* n);
};
struct ByPath {
  static std::string_view Key(const Node* n);
  static uint64_t Hash(const Node* n);
};

// One node per path. A first sync adds a node per file, so a node is one
// slot of a pool plus a slot in its folder's index; its decision is kept
// inline and its path is the decision's own RelativePath.
struct Node {
  // RelativePath is the node's path for as long as the node lives; the
  // other fields mean something only while `held`.
  fsync::Decision d;
  // A different decision added while `d` is in progress: it runs once that
  // one is settled.
  std::unique_ptr<fsync::Decision> next;
  Node* parent = nullptr;
  NodeIndex<ByName> children;
  // Links of the list of nodes that may be handed out now.
  Node* prevReady = nullptr;
  Node* nextReady = nullptr;
  uint64_t pathHash = 0;
  uint64_t nameHash = 0;
  uint32_t nameAt = 0;  // where the last segment starts in the path
  bool held = false;    // holds a pending or in-progress decision
  bool processing = false;
  bool ready = false;

  std::string_view Name() const {
    if (!parent) return "root";
    return std::string_view(d.RelativePath).substr(nameAt);
  }
};

std::string_view ByName::Key(const Node* n) { return std::string_view(n->d.RelativePath).substr(n->nameAt); }
uint64_t ByName::Hash(const Node* n) { return n->nameHash; }
std::string_view ByPath::Key(const Node* n) { return n->d.RelativePath; }
uint64_t ByPath::Hash(const Node* n) { return n->pathHash; }

// Nodes come from slabs that grow geometrically; freed nodes are reused.
// All slabs go back when the store holds nothing, so a big first sync does
// not pin its memory for the rest of the session.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() = default;  // the owner destroys the live nodes first

  Node* Make() {
    if (!free_) grow();
    Slot* s = free_;
    free_ = s->nextFree;
    ++live_;
    return new (s->raw) Node();
  }
  void Drop(Node* n) {
    n->~Node();
    auto* s = reinterpret_cast<Slot*>(n);
    s->nextFree = free_;
    free_ = s;
    --live_;
  }
  size_t Live() const { return live_; }
  // Only with no live node.
  void Release() {
    slabs_.clear();
    free_ = nullptr;
    nextSlab_ = kFirstSlab;
  }

 private:
  union Slot {
    Slot* nextFree;
    alignas(Node) unsigned char raw[sizeof(Node)];
  };
  static constexpr size_t kFirstSlab = 64;
  static constexpr size_t kLargestSlab = 16384;

  void grow() {
    slabs_.push_back(std::make_unique_for_overwrite<Slot[]>(nextSlab_));
    Slot* slab = slabs_.back().get();
    for (size_t i = nextSlab_; i-- > 0;) {
      slab[i].nextFree = free_;
      free_ = &slab[i];
    }
    nextSlab_ = std::min(nextSlab_ * 2, kLargestSlab);
  }

  std::vector<std::unique_ptr<Slot[]>> slabs_;
  Slot* free_ = nullptr;
  size_t nextSlab_ = kFirstSlab;
  size_t live_ = 0;
};

uint64_t HashText(std::string_view p) {
  uint64_t h = std::hash<std::string_view>{}(p);
  // The tables take the low bits: fold the high ones in.
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Visits the nodes with a decision below n, not looking further down once
// a decision is found, without recursion.
template <class F>
void ForEachTopBelow(Node* n, F&& visit) {
  std::vector<Node*> stack;
  auto push = [&](Node* c) { stack.push_back(c); };
  n->children.ForEach(push);
  while (!stack.empty()) {
    Node* c = stack.back();
    stack.pop_back();
    if (c->held) {
      visit(c);
      continue;
    }
    c->children.ForEach(push);
  }
}

// Everything of a decision but its path, which the node already has.
void TakeWork(Node* n, fsync::Decision&& d) {
  n->d.Flag = d.Flag;
  n->d.RemoteValidEtag = std::move(d.RemoteValidEtag);
  n->d.RemoteIsDir = d.RemoteIsDir;
  n->d.Why = std::move(d.Why);
}

class store final : public Handle {
 public:
  store(const contextx::Context& ctx, logx::Logger log, std::string sub, ProgressFunc progress, Options opt)
      : log_(std::move(log)), sub_(std::move(sub)), clock_(opt.clock ? *opt.clock : syncx::RealClock()) {
    root_.d.RelativePath.push_back('/');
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
    std::vector<Node*> stack;
    root_.children.ForEach([&](Node* c) { stack.push_back(c); });
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      n->children.ForEach([&](Node* c) { stack.push_back(c); });
      pool_.Drop(n);
    }
  }

  errx::Error Add(const contextx::Context& ctx, const fsync::Decision& d) override {
    // Copied and hashed outside the lock.
    fsync::Decision copy(d);
    const uint64_t h = HashText(copy.RelativePath);
    if (auto err = lck_.Lock(ctx)) return err;
    Node* n = findOrCreate(copy.RelativePath, h);
    if (n->held && n->processing) {
      // Two decisions of one path never run at once: a different one waits
      // for the one in progress.
      if (SameWork(n->d, copy)) {
        TakeWork(n, std::move(copy));
        n->next.reset();
      } else {
        n->next = std::make_unique<fsync::Decision>(std::move(copy));
      }
    } else if (n->held) {
      TakeWork(n, std::move(copy));
    } else {
      TakeWork(n, std::move(copy));
      n->held = true;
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
    if (n->parent) running_.Insert(n);
    fsync::Decision out;
    out.RelativePath = n->d.RelativePath;
    out.Flag = n->d.Flag;
    out.RemoteValidEtag = n->d.RemoteValidEtag;
    out.RemoteIsDir = n->d.RemoteIsDir;
    // Settling compares only the other fields: the reasons go to the caller.
    out.Why = std::move(n->d.Why);
    lck_.Unlock();
    // The next taker looks again.
    notifyNewItem();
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

  syncx::SlotLock& Lock() { return lck_; }

 private:
  void notifyNewItem() { (void)newItem_.TrySend(Signal{}); }

  static bool isRoot(std::string_view path) { return path.empty() || path == "/"; }
  // The path of the node one level up: "/a/b" gives "/a", "/a" gives "".
  static std::string_view parentPath(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }

  // The node of a path (h its hash), or null. "/" is the root. Settling
  // is nearly always of a decision in progress, and the few of those are
  // looked up first, in an index that stays in the cache.
  Node* find(std::string_view path, uint64_t h) {
    if (isRoot(path)) return &root_;
    if (Node* n = running_.Find(path, h)) return n;
    return walk(path, false);
  }

  // From the root down, one folder index a segment; with create, missing
  // nodes are made on the way. Every segment counts, so "/" here is the
  // empty name below the root: callers answer the root for "" and "/".
  Node* walk(std::string_view path, bool create) {
    Node* n = &root_;
    if (path.empty()) return n;
    size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view name = path.substr(start, end - start);
      uint64_t nh = HashText(name);
      Node* c = n->children.Find(name, nh);
      if (!c) {
        if (!create) return nullptr;
        std::string_view sub = path.substr(0, end);
        c = makeChild(n, std::string(sub), HashText(sub), nh);
      }
      n = c;
      if (end >= path.size()) return n;
      start = end + 1;
    }
  }

  // The node of a path (h its hash), made with the missing ones above it.
  // A new leaf takes `path` itself.
  Node* findOrCreate(std::string& path, uint64_t h) {
    if (isRoot(path)) return &root_;
    std::string_view up = parentPath(path);
    // Decisions come folder by folder: the parent is most often the one of
    // the last add.
    Node* parent = lastParent_ && lastParent_->d.RelativePath == up ? lastParent_ : walk(up, true);
    if (parent != &root_) lastParent_ = parent;
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    uint64_t nh = HashText(name);
    if (Node* n = parent->children.Find(name, nh)) return n;
    return makeChild(parent, std::move(path), h, nh);
  }

  Node* makeChild(Node* parent, std::string path, uint64_t h, uint64_t nh) {
    Node* c = pool_.Make();
    c->nameAt = static_cast<uint32_t>(path.rfind('/') + 1);
    c->d.RelativePath = std::move(path);
    c->pathHash = h;
    c->nameHash = nh;
    c->parent = parent;
    parent->children.Insert(c);
    return c;
  }

  // Unlinks a node without children from its parent and frees it.
  void dropLeaf(Node* n) {
    n->parent->children.Erase(n);
    if (n->ready) removeReady(n);
    if (n == lastParent_) lastParent_ = nullptr;
    pool_.Drop(n);
  }

  // Frees n and everything below it, children first.
  void dropSubtree(Node* n) {
    std::vector<Node*> stack{n};
    while (!stack.empty()) {
      Node* c = stack.back();
      if (c->children.Size() > 0) {
        c->children.ForEach([&](Node* g) { stack.push_back(g); });
        continue;
      }
      stack.pop_back();
      dropLeaf(c);
    }
  }

  static bool blockedAbove(const Node* n) {
    for (const Node* p = n->parent; p; p = p->parent) {
      if (p->held) return true;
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
    if (n->processing && n->parent) running_.Erase(n);
    n->processing = false;
    if (n->next) {
      std::unique_ptr<fsync::Decision> next = std::move(n->next);
      TakeWork(n, std::move(*next));
      if (!blockedAbove(n)) pushReady(n);
      return;
    }
    n->held = false;
    n->d.RemoteValidEtag = std::string();
    n->d.Why = fsync::DecisionWhy();
    length_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Drops the pending decisions below n and the nodes left empty; those in
  // progress stay until their own settling.
  void dropPendingBelow(Node* n) {
    // Post-order without recursion: children before their parent.
    std::vector<std::pair<Node*, bool>> stack;
    n->children.ForEach([&](Node* c) { stack.emplace_back(c, false); });
    while (!stack.empty()) {
      auto [c, visited] = stack.back();
      if (!visited) {
        stack.back().second = true;
        c->children.ForEach([&](Node* g) { stack.emplace_back(g, false); });
        continue;
      }
      stack.pop_back();
      if (c->held && !c->processing) {
        if (c->ready) removeReady(c);
        c->held = false;
        length_.fetch_sub(1, std::memory_order_relaxed);
      }
      c->next.reset();
      if (!c->held && c->children.Size() == 0) dropLeaf(c);
    }
  }

  // Removes child from parent, or the chain of ancestors that would be left
  // without a decision and without other children.
  void removeFromParent(Node* parent, Node* child) {
    while (!parent->held && parent->parent && parent->children.Size() == 1) {
      child = parent;
      parent = parent->parent;
    }
    log_.Debug("Deleting child",
               {logx::Str("user", sub_), logx::Str("parent", parent->Name()), logx::Str("child", child->Name())});
    dropSubtree(child);
  }

  errx::Error settle(const contextx::Context& ctx, const fsync::Decision& d, bool failed) {
    const uint64_t h = HashText(d.RelativePath);
    if (auto err = lck_.Lock(ctx)) return err;
    Node* n = find(d.RelativePath, h);
    if (n && n->held && SameWork(n->d, d)) {
      if (failed) dropPendingBelow(n);
      clearDecision(n);
      if (!n->held) {
        if (n->children.Size() == 0 && n->parent) {
          removeFromParent(n->parent, n);
        } else {
          release(n);
        }
      }
      if (pool_.Live() == 0) {
        pool_.Release();
        running_.Release();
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
  syncx::SlotLock lck_;
  syncx::Chan<Signal> newItem_{1};
  NodePool pool_;
  NodeIndex<ByPath> running_;  // the nodes in progress
  Node* lastParent_ = nullptr;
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

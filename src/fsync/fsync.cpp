#include "fsync/fsync.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantry::fsync {
namespace {

// What a decision's Why records of one side.
struct Side {
  bool dir = false;
  std::string_view etag;
  CommitedFlag commited = CommitedYes;
};

void fill(Decision& d, const std::string& path, DecisionFlag flag, std::string_view etag,
          bool isDir, const Side* li, const Side* ri) {
  d.RelativePath.assign(path);
  d.Flag = flag;
  d.RemoteValidEtag.assign(etag);
  d.RemoteIsDir = isDir;
  DecisionWhy& w = d.Why;
  w.LocalItemPresent = li != nullptr;
  w.LocalItemDir = li != nullptr && li->dir;
  if (li != nullptr) {
    w.LocalItemEtag.assign(li->etag);
    w.LocalItemCommited = ToString(li->commited);
  } else {
    w.LocalItemEtag.clear();
    w.LocalItemCommited.clear();
  }
  w.RemoteItemPresent = ri != nullptr;
  w.RemoteItemDir = ri != nullptr && ri->dir;
  if (ri != nullptr) {
    w.RemoteItemEtag.assign(ri->etag);
  } else {
    w.RemoteItemEtag.clear();
  }
}

// Where one visit's decisions go: the provider's callback, the buffer of an enclosing visit,
// nowhere (the deletability probe), or the re-check's collector.
class Sink {
 public:
  virtual ~Sink() = default;
  // May move from d.
  virtual Error Take(Decision& d) = 0;

  // Builds the decision in a reused record: most decisions go straight to the callback, and
  // reusing the record's storage keeps a walk over a huge folder from allocating per entry.
  Error Emit(const std::string& path, DecisionFlag flag, std::string_view etag, bool isDir,
             const Side* li, const Side* ri) {
    fill(scratch_, path, flag, etag, isDir, li, ri);
    return Take(scratch_);
  }

 private:
  Decision scratch_;
};

class CallbackSink final : public Sink {
 public:
  CallbackSink(const DecisionCallback& cb, const Canceller& ctx) : cb_(cb), ctx_(ctx) {}
  Error Take(Decision& d) override { return cb_(ctx_, d); }

 private:
  const DecisionCallback& cb_;
  const Canceller& ctx_;
};

// Holds a subtree's decisions back until the visit of its folder knows what comes first.
class HoldSink final : public Sink {
 public:
  Error Take(Decision& d) override {
    held.push_back(std::move(d));
    return {};
  }
  std::vector<Decision> held;
};

// Drops everything; a cancelled context still stops the probe at its next decision.
class ProbeSink final : public Sink {
 public:
  explicit ProbeSink(const Canceller& ctx) : ctx_(ctx) {}
  Error Take(Decision&) override { return ctx_.Err(); }

 private:
  const Canceller& ctx_;
};

class CollectSink final : public Sink {
 public:
  explicit CollectSink(const std::string& path) : path_(path) {}
  Error Take(Decision& d) override {
    if (d.RelativePath == path_) last = d;
    return {};
  }
  std::optional<Decision> last;

 private:
  const std::string& path_;
};

struct VisitResult {
  bool deletedLocally = false;
  bool deletedRemotely = false;
  Error err;
};

VisitResult failed(Error err) {
  VisitResult r;
  r.err = std::move(err);
  return r;
}

struct Groups {
  std::vector<size_t> exp;                     // indexes into lis
  std::vector<size_t> imp;                     // indexes into ris
  std::vector<std::pair<size_t, size_t>> con;  // (lis index, ris index)
};

// Linear matching by path. The result is the same as comparing every pair: exp and con in lis
// order, imp in ris order, each local child paired with the first remote child of its path.
Groups classifyGroups(const LocalItems& lis, const RemoteItems& ris) {
  Groups g;
  if (lis.empty()) {
    g.imp.reserve(ris.size());
    for (size_t j = 0; j < ris.size(); ++j) g.imp.push_back(j);
    return g;
  }
  if (ris.empty()) {
    g.exp.reserve(lis.size());
    for (size_t i = 0; i < lis.size(); ++i) g.exp.push_back(i);
    return g;
  }
  // A few children each: comparing every pair is cheaper than hashing paths that, deep down,
  // are long.
  if (lis.size() * ris.size() <= 64) {
    uint64_t hasLocal = 0;  // bit j: some local child has ris[j]'s path
    for (size_t i = 0; i < lis.size(); ++i) {
      size_t first = ris.size();
      for (size_t j = 0; j < ris.size(); ++j) {
        if (lis[i].RelativePath != ris[j].RelativePath) continue;
        if (first == ris.size()) first = j;
        hasLocal |= uint64_t{1} << j;
      }
      if (first == ris.size()) {
        g.exp.push_back(i);
      } else {
        g.con.emplace_back(i, first);
      }
    }
    for (size_t j = 0; j < ris.size(); ++j) {
      if ((hasLocal >> j & 1) == 0) g.imp.push_back(j);
    }
    return g;
  }
  // One index over the remote side: path -> first remote child of that path. firstOf[j] is
  // the first remote child sharing ris[j]'s path; it is marked once a local child has the path.
  std::unordered_map<std::string_view, size_t> firstRemote;
  firstRemote.reserve(ris.size());
  std::vector<size_t> firstOf(ris.size());
  for (size_t j = 0; j < ris.size(); ++j) {
    firstOf[j] = firstRemote.try_emplace(ris[j].RelativePath, j).first->second;
  }
  std::vector<bool> hasLocal(ris.size(), false);
  for (size_t i = 0; i < lis.size(); ++i) {
    auto it = firstRemote.find(lis[i].RelativePath);
    if (it == firstRemote.end()) {
      g.exp.push_back(i);
    } else {
      g.con.emplace_back(i, it->second);
      hasLocal[it->second] = true;
    }
  }
  for (size_t j = 0; j < ris.size(); ++j) {
    if (!hasLocal[firstOf[j]]) g.imp.push_back(j);
  }
  return g;
}

Decision makeDecision(const std::string& path, DecisionFlag flag, std::string_view etag,
                      bool isDir, const Side* li, const Side* ri) {
  Decision d;
  fill(d, path, flag, etag, isDir, li, ri);
  return d;
}

std::string parentPath(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return p.substr(0, pos);
}

// What a directory's visit does once the subtree of its current child has been visited.
enum class After : uint8_t {
  Nothing,            // the subtree's decisions went straight to this visit's sink
  CommittedLocalDir,  // committed local-only folder: folds into one deletion or goes up
  ProbedLocalDir,     // committed local folder that is a file remotely: is it deletable?
  PendingDeletion,    // folder awaiting remote deletion that is still a folder remotely
};

// A child as the walk keeps it, its texts in the walk's character pool: its name (the path
// after "<directory>/", or the whole path when the lister gave one outside the directory),
// then its tag.
struct Kept {
  size_t text = 0;
  uint32_t nameLen = 0;
  uint32_t etagLen = 0;
  bool dir = false;
  bool whole = false;
  CommitedFlag commited = CommitedYes;
};

enum class Kind : uint8_t { Export, Import, Conflict };

// One child to check: local only (Export), remote only (Import) or on both sides.
struct Step {
  Kind kind = Kind::Export;
  Kept l;
  Kept r;
};

// One directory being visited. The walk keeps these on its own stack rather than the thread's:
// the service chooses how deep a tree is, and a 1 MiB thread stack holds under 2 000 levels of
// recursion. Before a visit is suspended, its children move to the walk's pools, so that a deep
// chain of suspended visits holds each name once rather than each level's full path, and so
// that the listers' long paths are freed before anything lasting is allocated after them.
struct Frame {
  size_t pathLen = 0;  // this directory's path is the walk's cur_[0, pathLen)
  bool root = false;   // the path is "/": children are "/<name>"
  bool tryLocalDeletion = false;
  bool tryRemoteDeletion = false;
  // Until a child's subtree is visited, the children are the walk's listings (lis_, ris_, g_)
  // and steps count over g_; from then on they are steps_[stepsBegin, stepsEnd).
  bool pooled = false;
  Sink* take = nullptr;
  size_t charsBegin = 0;
  size_t stepsBegin = 0;
  size_t stepsEnd = 0;
  size_t next = 0;  // the next step to take
  size_t exports = 0;
  size_t imports = 0;
  size_t conflicts = 0;
  std::vector<Decision> deleteLocals;
  std::vector<Decision> deleteRemotes;

  // The child whose subtree is being visited, and where that subtree's decisions go.
  After after = After::Nothing;
  size_t current = 0;
  std::unique_ptr<Sink> childSink;
  HoldSink* hold = nullptr;
  bool restorePath = false;  // the child's path was a whole one: savedPath is this one's
  std::string savedPath;
};

// The walk's pools, handed from one check to the next so that a big folder's children do not
// cost fresh pages on every check.
struct Pools {
  std::string chars;        // names and tags of the children of every frame, frame by frame
  std::vector<Step> steps;  // the children of every frame, frame by frame
};

// One check: a depth-first walk whose decisions and their order are those of a recursive
// visit per directory, with each suspended visit kept in a Frame.
class Walk {
 public:
  Walk(LocalFS& local, RemoteFS& remote, const Options& opts, const Canceller& ctx, Pools& pools)
      : local_(local),
        remote_(remote),
        opts_(opts),
        ctx_(ctx),
        chars_(pools.chars),
        steps_(pools.steps) {}
  ~Walk() {
    chars_.clear();
    steps_.clear();
  }

  VisitResult Run(const std::string& relativePath, const std::string& keepOnlyChildRPath,
                  Sink& take) {
    cur_ = relativePath;
    if (Error e = open(false, false, take, keepOnlyChildRPath)) return failed(std::move(e));
    std::optional<VisitResult> child;
    for (;;) {
      Frame& f = stack_.back();
      if (child) {
        Error e = resume(f, *child);
        child.reset();
        if (e) return failed(std::move(e));
      }
      const size_t depth = stack_.size();
      if (Error e = advance(f)) return failed(std::move(e));
      if (stack_.size() > depth) continue;  // went down into a child
      VisitResult r = finish(f);
      if (r.err) return r;
      chars_.resize(f.charsBegin);
      steps_.resize(f.stepsBegin);
      stack_.pop_back();
      if (stack_.empty()) return r;
      Frame& parent = stack_.back();
      if (parent.restorePath) {
        cur_ = std::move(parent.savedPath);
        parent.restorePath = false;
      }
      child = std::move(r);
    }
  }

 private:
  Error open(bool tryLocalDeletion, bool tryRemoteDeletion, Sink& take,
             const std::string& keepOnlyChildRPath) {
    if (Error e = ctx_.Err()) return e;
    Frame& f = stack_.emplace_back();
    f.pathLen = cur_.size();
    f.root = cur_ == "/";
    f.tryLocalDeletion = tryLocalDeletion;
    f.tryRemoteDeletion = tryRemoteDeletion;
    f.take = &take;
    f.charsBegin = chars_.size();
    f.stepsBegin = steps_.size();
    lis_.clear();
    ris_.clear();
    if (keepOnlyChildRPath.empty()) {
      if (Error e = local_.GetChildren(cur_, lis_)) return e;
      if (Error e = remote_.GetChildren(cur_, ris_)) return e;
    } else {
      if (Error e = local_.GetChild(cur_, keepOnlyChildRPath, lis_)) return e;
      if (Error e = remote_.GetChild(cur_, keepOnlyChildRPath, ris_)) return e;
    }
    g_ = classifyGroups(lis_, ris_);
    f.exports = g_.exp.size();
    f.imports = g_.imp.size();
    f.conflicts = g_.con.size();
    f.next = 0;
    f.stepsEnd = f.exports + f.imports + f.conflicts;
    return {};
  }

  // Moves f's children from step k on (counted over g_) into the pools and frees the listings;
  // returns k's index in steps_.
  size_t pool(Frame& f, size_t k) {
    const size_t ne = f.exports, ni = f.imports;
    for (size_t i = k; i < f.stepsEnd; ++i) {
      if (i < ne) {
        steps_.push_back({Kind::Export, keep(f, lis_[g_.exp[i]]), {}});
      } else if (i < ne + ni) {
        steps_.push_back({Kind::Import, {}, keep(f, ris_[g_.imp[i - ne]])});
      } else {
        auto [li, ri] = g_.con[i - ne - ni];
        steps_.push_back({Kind::Conflict, keep(f, lis_[li]), keep(f, ris_[ri])});
      }
    }
    lis_.clear();
    ris_.clear();
    f.pooled = true;
    f.next = f.stepsBegin + 1;
    f.stepsEnd = steps_.size();
    return f.stepsBegin;
  }

  // One child as the checks see it.
  struct View {
    Kind kind = Kind::Export;
    Side l;
    Side r;
    const std::string* path = nullptr;
    bool mayDescend() const {
      return kind == Kind::Export ? l.dir : kind == Kind::Import ? r.dir : l.dir || r.dir;
    }
  };

  static Side sideOf(const LocalItem& i) { return {i.Dir, i.Etag, i.Commited}; }
  static Side sideOf(const RemoteItem& i) { return {i.Dir, i.Etag, CommitedYes}; }

  View view(Frame& f, size_t k) {
    View v;
    if (f.pooled) {
      const Step& s = steps_[k];
      v.kind = s.kind;
      v.l = sideOf(s.l);
      v.r = sideOf(s.r);
      v.path = &pathOf(f, s.kind == Kind::Import ? s.r : s.l);
      return v;
    }
    const size_t ne = f.exports, ni = f.imports;
    if (k < ne) {
      const LocalItem& li = lis_[g_.exp[k]];
      v.kind = Kind::Export;
      v.l = sideOf(li);
      v.path = &li.RelativePath;
    } else if (k < ne + ni) {
      const RemoteItem& ri = ris_[g_.imp[k - ne]];
      v.kind = Kind::Import;
      v.r = sideOf(ri);
      v.path = &ri.RelativePath;
    } else {
      auto [i, j] = g_.con[k - ne - ni];
      v.kind = Kind::Conflict;
      v.l = sideOf(lis_[i]);
      v.r = sideOf(ris_[j]);
      v.path = &lis_[i].RelativePath;
    }
    return v;
  }

  Kept keep(const Frame& f, const LocalItem& i) {
    Kept k = keepNameAndTag(f, i.RelativePath, i.Etag, i.Dir);
    k.commited = i.Commited;
    return k;
  }
  Kept keep(const Frame& f, const RemoteItem& i) {
    return keepNameAndTag(f, i.RelativePath, i.Etag, i.Dir);
  }
  Kept keepNameAndTag(const Frame& f, const std::string& path, const std::string& etag,
                      bool dir) {
    Kept k;
    k.dir = dir;
    const size_t prefixLen = f.root ? 1 : f.pathLen + 1;
    k.whole = !(path.size() >= prefixLen && path.compare(0, f.pathLen, cur_, 0, f.pathLen) == 0 &&
                path[prefixLen - 1] == '/');
    const size_t from = k.whole ? 0 : prefixLen;
    k.text = chars_.size();
    k.nameLen = static_cast<uint32_t>(path.size() - from);
    k.etagLen = static_cast<uint32_t>(etag.size());
    chars_.append(path, from);
    chars_.append(etag);
    return k;
  }

  std::string_view etagOf(const Kept& k) const {
    return {chars_.data() + k.text + k.nameLen, k.etagLen};
  }
  Side sideOf(const Kept& k) const { return {k.dir, etagOf(k), k.commited}; }

  // The full path of a child of f, in cur_ (or, when whole, in other_).
  const std::string& pathOf(const Frame& f, const Kept& k) {
    if (k.whole) {
      other_.assign(chars_, k.text, k.nameLen);
      return other_;
    }
    cur_.resize(f.pathLen);
    if (!f.root) cur_.push_back('/');
    cur_.append(chars_, k.text, k.nameLen);
    return cur_;
  }

  // Goes through f's children until one needs its subtree visited (a new frame is then on top)
  // or none is left.
  Error advance(Frame& f) {
    while (f.next < f.stepsEnd) {
      size_t k = f.next++;
      View v = view(f, k);
      if (!f.pooled && v.mayDescend()) {
        k = pool(f, k);
        v = view(f, k);
      }
      const size_t depth = stack_.size();
      Error e;
      switch (v.kind) {
        case Kind::Export:
          e = exportItem(f, k, v);
          break;
        case Kind::Import:
          e = importItem(f, k, v);
          break;
        case Kind::Conflict:
          e = conflictItem(f, k, v);
          break;
      }
      if (e) return e;
      if (stack_.size() > depth) return {};
    }
    return {};
  }

  // A directory folds into one deletion only when nothing in it needs any other action.
  VisitResult finish(Frame& f) {
    bool tryLocal = f.tryLocalDeletion;
    bool tryRemote = f.tryRemoteDeletion;
    if (f.deleteLocals.size() != f.exports || f.imports != 0 ||
        f.deleteRemotes.size() != f.conflicts) {
      tryLocal = false;
      tryRemote = false;
    }
    if (!(opts_.LocalFSDeleteNonEmptyFolder && tryLocal)) {
      if (Error e = flush(f.deleteLocals, *f.take)) return failed(std::move(e));
    }
    if (!(opts_.RemoteFSDeleteNonEmptyFolder && tryRemote)) {
      if (Error e = flush(f.deleteRemotes, *f.take)) return failed(std::move(e));
    }
    VisitResult r;
    r.deletedLocally = tryLocal;
    r.deletedRemotely = tryRemote;
    return r;
  }

  static Error flush(std::vector<Decision>& buf, Sink& take) {
    for (Decision& d : buf) {
      if (Error e = take.Take(d)) return e;
    }
    return {};
  }

  // Visits the subtree at p (a path pathOf gave for step k) after f's current child.
  Error descend(Frame& f, const std::string& p, size_t k, After after, Sink& take,
                bool tryLocal, bool tryRemote) {
    f.after = after;
    f.current = k;
    if (&p == &other_) {
      f.savedPath.assign(cur_, 0, f.pathLen);
      f.restorePath = true;
      cur_ = other_;
    }
    return open(tryLocal, tryRemote, take, std::string());
  }

  Sink& holdInto(Frame& f) {
    auto h = std::make_unique<HoldSink>();
    f.hold = h.get();
    f.childSink = std::move(h);
    return *f.childSink;
  }

  Sink& probeInto(Frame& f) {
    f.childSink = std::make_unique<ProbeSink>(ctx_);
    return *f.childSink;
  }

  // Local entry without a remote entry.
  Error exportItem(Frame& f, size_t k, const View& v) {
    const Side& li = v.l;
    const std::string& p = *v.path;
    switch (li.commited) {
      case CommitedYes:
        if (li.dir) return descend(f, p, k, After::CommittedLocalDir, holdInto(f), true, false);
        f.deleteLocals.push_back(makeDecision(p, DecisionDeleteLocal, li.etag, false, &li, nullptr));
        return {};
      case CommitedNo:
        if (li.dir) {
          if (Error e = f.take->Emit(p, DecisionCreateDirRemote, li.etag, true, &li, nullptr)) {
            return e;
          }
          return descend(f, p, k, After::Nothing, *f.take, false, false);
        }
        return f.take->Emit(p, DecisionUploadLocal, li.etag, false, &li, nullptr);
      default:
        f.deleteLocals.push_back(
            makeDecision(p, DecisionDeleteLocal, li.etag, li.dir, &li, nullptr));
        return {};
    }
  }

  // Remote entry without a local entry.
  Error importItem(Frame& f, size_t k, const View& v) {
    const Side& ri = v.r;
    const std::string& p = *v.path;
    if (ri.dir) {
      if (Error e = f.take->Emit(p, DecisionCreateDirLocal, ri.etag, true, nullptr, &ri)) return e;
      return descend(f, p, k, After::Nothing, *f.take, false, false);
    }
    if (ri.etag.empty()) return {};  // the service has no version of it to bring down
    return f.take->Emit(p, DecisionDownloadRemote, ri.etag, false, nullptr, &ri);
  }

  // Both sides present.
  Error conflictItem(Frame& f, size_t k, const View& v) {
    const Side& li = v.l;
    const Side& ri = v.r;
    const std::string& p = *v.path;
    auto emit = [&](DecisionFlag fl) { return f.take->Emit(p, fl, ri.etag, ri.dir, &li, &ri); };
    auto visit = [&](After after, Sink& s, bool tryLocal, bool tryRemote) {
      return descend(f, p, k, after, s, tryLocal, tryRemote);
    };
    const bool tagsEqual = li.etag == ri.etag;

    switch (li.commited) {
      case CommitedYes:
        if (li.dir && !ri.dir) return visit(After::ProbedLocalDir, probeInto(f), true, false);
        if (li.dir && ri.dir) return visit(After::Nothing, *f.take, false, false);
        if (ri.dir) {
          // An unchanged local file that the remote side replaced by a directory: a download
          // cannot bring a directory down, so replace the file by the directory instead.
          if (Error e = emit(DecisionDeleteLocalAndCreateDirLocal)) return e;
          return visit(After::Nothing, *f.take, false, false);
        }
        if (ri.etag.empty() || tagsEqual) return {};
        return emit(DecisionDownloadRemote);
      case CommitedNo:
        if (li.dir && ri.dir) {
          if (Error e = emit(DecisionCreateDirLocal)) return e;
          return visit(After::Nothing, *f.take, false, false);
        }
        if (li.dir != ri.dir) return emit(DecisionConflict);
        return emit(tagsEqual ? DecisionUploadLocal : DecisionConflict);
      default:
        if (li.dir && ri.dir) return visit(After::PendingDeletion, holdInto(f), false, true);
        if (li.dir) {  // remote file
          if (ri.etag.empty()) return {};
          return emit(DecisionDownloadRemote);
        }
        if (ri.dir) {
          if (Error e = emit(DecisionCreateDirLocal)) return e;
          return visit(After::Nothing, *f.take, false, false);
        }
        if (tagsEqual) {
          f.deleteRemotes.push_back(
              makeDecision(p, DecisionDeleteRemote, ri.etag, ri.dir, &li, &ri));
          return {};
        }
        if (ri.etag.empty()) return {};
        return emit(DecisionDownloadRemote);
    }
  }

  // Finishes f's current child once its subtree has been visited with result r.
  Error resume(Frame& f, const VisitResult& r) {
    const After after = f.after;
    f.after = After::Nothing;
    std::unique_ptr<Sink> childSink = std::move(f.childSink);  // ends with this call
    HoldSink* hold = std::exchange(f.hold, nullptr);
    if (after == After::Nothing) return {};
    const Step& s = steps_[f.current];
    const Side li = sideOf(s.l);
    const Side ri = sideOf(s.r);
    const std::string& p = pathOf(f, s.l);
    auto emit = [&](DecisionFlag fl, const Side* remote) {
      return f.take->Emit(p, fl, remote ? ri.etag : std::string_view(), remote ? ri.dir : true,
                          &li, remote);
    };
    switch (after) {
      case After::CommittedLocalDir:
        if (r.deletedLocally) {
          f.deleteLocals.push_back(makeDecision(p, DecisionDeleteLocal, "", true, &li, nullptr));
        } else if (Error e = emit(DecisionCreateDirRemote, nullptr)) {
          return e;
        }
        return flush(hold->held, *f.take);
      case After::ProbedLocalDir:
        if (!r.deletedLocally) return emit(DecisionConflict, &ri);
        if (ri.etag.empty()) return {};
        return emit(DecisionDeleteLocalAndDownloadRemote, &ri);
      case After::PendingDeletion:
        if (r.deletedRemotely) {
          if (Error e = flush(hold->held, *f.take)) return e;
          f.deleteRemotes.push_back(
              makeDecision(p, DecisionDeleteRemote, ri.etag, ri.dir, &li, &ri));
          return {};
        }
        if (Error e = emit(DecisionCreateDirLocal, &ri)) return e;
        return flush(hold->held, *f.take);
      case After::Nothing:
        break;
    }
    return {};
  }

  LocalFS& local_;
  RemoteFS& remote_;
  const Options& opts_;
  const Canceller& ctx_;
  std::string cur_;    // the path of the directory being visited, then of its current child
  std::string other_;  // a child's whole path
  std::deque<Frame> stack_;
  std::string& chars_;
  std::vector<Step>& steps_;
  LocalItems lis_;  // the listers' answers for the top frame until it is pooled
  RemoteItems ris_;
  Groups g_;
};

class provider final : public Provider {
 public:
  provider(std::shared_ptr<LocalFS> local, std::shared_ptr<RemoteFS> remote,
           DecisionCallback callback, Options opts)
      : local_(std::move(local)),
        remote_(std::move(remote)),
        callback_(std::move(callback)),
        opts_(opts) {}

  Error DoInitialSync(const Canceller& ctx) override { return CheckChanges(ctx, "/"); }

  Error CheckChanges(const Canceller& ctx, const std::string& rPath) override {
    CallbackSink sink(callback_, ctx);
    Pools pools = takePools();
    Error err = Walk(*local_, *remote_, opts_, ctx, pools).Run(rPath, std::string(), sink).err;
    givePools(std::move(pools));
    return err;
  }

  CheckDecisionResult CheckDecision(const Canceller& ctx, const Decision& d) override {
    CollectSink sink(d.RelativePath);
    Pools pools = takePools();
    VisitResult r = Walk(*local_, *remote_, opts_, ctx, pools)
                        .Run(parentPath(d.RelativePath), d.RelativePath, sink);
    givePools(std::move(pools));
    CheckDecisionResult out;
    if (r.err) {
      out.err = std::move(r.err);
      return out;
    }
    out.ok = sink.last.has_value() && sink.last->Same(d);
    return out;
  }

 private:
  // Concurrent checks each take their own; one set is kept, unless a huge folder grew it.
  Pools takePools() {
    std::lock_guard lock(mu_);
    return std::move(spare_);
  }
  void givePools(Pools p) {
    constexpr size_t kKeepAtMost = 64 << 20;
    if (p.chars.capacity() + p.steps.capacity() * sizeof(Step) > kKeepAtMost) return;
    std::lock_guard lock(mu_);
    if (p.steps.capacity() > spare_.steps.capacity()) spare_ = std::move(p);
  }

  const std::shared_ptr<LocalFS> local_;
  const std::shared_ptr<RemoteFS> remote_;
  const DecisionCallback callback_;
  const Options opts_;
  std::mutex mu_;
  Pools spare_;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::shared_ptr<LocalFS> local,
                                      std::shared_ptr<RemoteFS> remote, DecisionCallback callback,
                                      Options opts) {
  return std::make_unique<provider>(std::move(local), std::move(remote), std::move(callback), opts);
}

}  // namespace vantry::fsync

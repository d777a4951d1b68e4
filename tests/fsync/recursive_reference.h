// The engine's walk as it was when it recursed once per directory, kept as the reference the
// explicit-stack walk must match decision for decision.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fsync/fsync.h"

namespace vantry::fsync::reference {
namespace detail {

// Copies the path, flag, etag and directory bit into d, and records in d.Why what each side held.
// When a side is absent, its string fields are cleared rather than left alone. Emit reuses one
// record across calls, so a field not reset here would carry over from the previous decision.
inline void fill(Decision& d, const std::string& path, DecisionFlag flag, const std::string& etag,
          bool isDir, const LocalItem* li, const RemoteItem* ri) {
  d.RelativePath.assign(path);
  d.Flag = flag;
  d.RemoteValidEtag.assign(etag);
  d.RemoteIsDir = isDir;
  DecisionWhy& w = d.Why;
  w.LocalItemPresent = li != nullptr;
  w.LocalItemDir = li != nullptr && li->Dir;
  if (li != nullptr) {
    w.LocalItemEtag.assign(li->Etag);
    w.LocalItemCommited = ToString(li->Commited);
  } else {
    w.LocalItemEtag.clear();
    w.LocalItemCommited.clear();
  }
  w.RemoteItemPresent = ri != nullptr;
  w.RemoteItemDir = ri != nullptr && ri->Dir;
  if (ri != nullptr) {
    w.RemoteItemEtag.assign(ri->Etag);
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
  Error Emit(const std::string& path, DecisionFlag flag, const std::string& etag, bool isDir,
             const LocalItem* li, const RemoteItem* ri) {
    // The same scratch_ record is handed to Take on every call, and BufferSink moves out of it.
    // That is why fill must reassign every field each time.
    fill(scratch_, path, flag, etag, isDir, li, ri);
    return Take(scratch_);
  }

 private:
  Decision scratch_;
};

// Holds references to the callback and the canceller, so it must not outlive them. CheckChanges
// keeps it as a local for exactly the length of the walk.
class CallbackSink final : public Sink {
 public:
  CallbackSink(const DecisionCallback& cb, const Canceller& ctx) : cb_(cb), ctx_(ctx) {}
  Error Take(Decision& d) override { return cb_(ctx_, d); }

 private:
  const DecisionCallback& cb_;
  const Canceller& ctx_;
};

// Holds a child visit's decisions until the parent knows whether its own decision for the
// directory goes before them or is queued after them. Take never fails here, so any error comes
// from the walk itself.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(std::vector<Decision>& buf) : buf_(buf) {}
  Error Take(Decision& d) override {
    buf_.push_back(std::move(d));
    return {};
  }

 private:
  std::vector<Decision>& buf_;
};

// Drops everything; a cancelled context still stops the probe at its next decision.
class ProbeSink final : public Sink {
 public:
  explicit ProbeSink(const Canceller& ctx) : ctx_(ctx) {}
  // The probe only needs the visit's deletedLocally answer, so decisions are discarded. Returning
  // ctx.Err() still lets cancellation stop the walk.
  Error Take(Decision&) override { return ctx_.Err(); }

 private:
  const Canceller& ctx_;
};

class CollectSink final : public Sink {
 public:
  explicit CollectSink(const std::string& path) : path_(path) {}
  // Keeps only decisions for the target path, and a later one overwrites an earlier one. path_
  // refers to the caller's Decision::RelativePath, which outlives this sink in CheckDecision.
  Error Take(Decision& d) override {
    if (d.RelativePath == path_) last = d;
    return {};
  }
  std::optional<Decision> last;

 private:
  const std::string& path_;
};

// Reports whether the visited directory was folded into one deletion on each side. failed() leaves
// both false, so an error never reads as a fold.
struct VisitResult {
  bool deletedLocally = false;
  bool deletedRemotely = false;
  Error err;
};

inline VisitResult failed(Error err) {
  VisitResult r;
  r.err = std::move(err);
  return r;
}

// exp holds local-only children, imp holds remote-only children, and con holds children present on
// both sides.
struct Groups {
  std::vector<size_t> exp;                     // indexes into lis
  std::vector<size_t> imp;                     // indexes into ris
  std::vector<std::pair<size_t, size_t>> con;  // (lis index, ris index)
};

// Linear matching by path. The result is the same as comparing every pair: exp and con in lis
// order, imp in ris order, each local child paired with the first remote child of its path.
inline Groups classifyGroups(const LocalItems& lis, const RemoteItems& ris) {
  Groups g;
  // With no local children, every remote child is an import and no index is needed; the reverse
  // holds in the next branch.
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
  // One index over the remote side: path -> first remote child of that path. firstOf[j] is
  // the first remote child sharing ris[j]'s path; it is marked once a local child has the path.
  std::unordered_map<std::string_view, size_t> firstRemote;
  firstRemote.reserve(ris.size());
  std::vector<size_t> firstOf(ris.size());
  for (size_t j = 0; j < ris.size(); ++j) {
    // Example: ris paths b, c, b. firstRemote maps b to 0 and c to 1, so firstOf is [0, 1, 0]. The
    // string_view keys point into ris, which is not modified while the map lives.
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
  // Continuing the example with lis paths a, b: a is exported, and b pairs with ris[0], marking
  // hasLocal[0]. In this loop, j=1 (c) is imported. j=2 shares firstOf 0 with a local child, so
  // the duplicate b is neither imported nor paired.
  for (size_t j = 0; j < ris.size(); ++j) {
    if (!hasLocal[firstOf[j]]) g.imp.push_back(j);
  }
  return g;
}

// Builds a standalone record for decisions held back in deleteLocals or deleteRemotes; Emit's
// scratch record would be overwritten by the next call.
inline Decision makeDecision(const std::string& path, DecisionFlag flag, const std::string& etag,
                      bool isDir, const LocalItem* li, const RemoteItem* ri) {
  Decision d;
  fill(d, path, flag, etag, isDir, li, ri);
  return d;
}

// "/a/b" gives "/a"; "/a" gives "/" because the slash is at 0; a path with no slash also gives
// "/".
inline std::string parentPath(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return p.substr(0, pos);
}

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
    // Both deletion flags are false at the top of a walk, so the starting directory never folds
    // and its queued deletions are emitted one by one.
    return checkChanges(ctx, rPath, false, false, std::string(), sink).err;
  }

  // Re-runs the visit of the decision's parent, restricted to that one child, and compares the
  // last decision produced for the path with d using Same. If the walk now produces nothing for
  // the path, ok is false.
  CheckDecisionResult CheckDecision(const Canceller& ctx, const Decision& d) override {
    CollectSink sink(d.RelativePath);
    VisitResult r =
        checkChanges(ctx, parentPath(d.RelativePath), false, false, d.RelativePath, sink);
    CheckDecisionResult out;
    if (r.err) {
      out.err = std::move(r.err);
      return out;
    }
    out.ok = sink.last.has_value() && sink.last->Same(d);
    return out;
  }

 private:
  VisitResult checkChanges(const Canceller& ctx, const std::string& relativePath,
                           bool tryLocalDeletion, bool tryRemoteDeletion,
                           const std::string& keepOnlyChildRPath, Sink& take) {
    // Cancellation is checked before either side is listed. Every nested visit passes through
    // here, so a cancelled context stops the descent at the next directory.
    if (Error e = ctx.Err()) return failed(std::move(e));

    LocalItems lis;
    if (Error e = local_->GetChildren(relativePath, lis)) return failed(std::move(e));
    RemoteItems ris;
    if (Error e = remote_->GetChildren(relativePath, ris)) return failed(std::move(e));

    // The comparison is against each child's full RelativePath, so keepOnlyChildRPath must be a
    // full path such as "/a/b", not a bare name.
    if (!keepOnlyChildRPath.empty()) {
      std::erase_if(lis, [&](const LocalItem& i) { return i.RelativePath != keepOnlyChildRPath; });
      std::erase_if(ris, [&](const RemoteItem& i) { return i.RelativePath != keepOnlyChildRPath; });
    }

    Groups g = classifyGroups(lis, ris);

    // Deletions are held back until every child has been examined, so that the fold test below can
    // replace them with a single deletion of this directory.
    std::vector<Decision> deleteLocals;
    std::vector<Decision> deleteRemotes;
    // Emission order is exports, then imports, then paired children, each in the order
    // classifyGroups produced.
    for (size_t i : g.exp) {
      if (Error e = checkChangesExport(ctx, lis[i], take, deleteLocals))
        return failed(std::move(e));
    }
    for (size_t j : g.imp) {
      if (Error e = checkChangesImport(ctx, ris[j], take)) return failed(std::move(e));
    }
    for (auto [i, j] : g.con) {
      if (Error e = checkChangesConflict(ctx, lis[i], ris[j], take, deleteRemotes)) {
        return failed(std::move(e));
      }
    }

    // A directory folds into one deletion only when nothing in it needs any other action.
    if (deleteLocals.size() != g.exp.size() || !g.imp.empty() ||
        deleteRemotes.size() != g.con.size()) {
      tryLocalDeletion = false;
      tryRemoteDeletion = false;
    }
    // When the option allows deleting a non-empty folder and this directory folds, its children's
    // deletions are dropped because the parent's single deletion covers them. Otherwise they are
    // emitted one by one, and deletedLocally can still be reported true.
    if (!(opts_.LocalFSDeleteNonEmptyFolder && tryLocalDeletion)) {
      for (Decision& d : deleteLocals) {
        if (Error e = take.Take(d)) return failed(std::move(e));
      }
    }
    if (!(opts_.RemoteFSDeleteNonEmptyFolder && tryRemoteDeletion)) {
      for (Decision& d : deleteRemotes) {
        if (Error e = take.Take(d)) return failed(std::move(e));
      }
    }
    VisitResult r;
    r.deletedLocally = tryLocalDeletion;
    r.deletedRemotely = tryRemoteDeletion;
    return r;
  }

  // Stops at the first failing Take; the remaining buffered decisions are not passed on.
  static Error flush(std::vector<Decision>& buf, Sink& take) {
    for (Decision& d : buf) {
      if (Error e = take.Take(d)) return e;
    }
    return {};
  }

  // Local entry without a remote entry.
  Error checkChangesExport(const Canceller& ctx, const LocalItem& li, Sink& take,
                           std::vector<Decision>& deleteLocals) {
    const std::string& p = li.RelativePath;
    switch (li.Commited) {
      case CommitedYes:
        // The directory's own decision has to follow or precede its children depending on the
        // fold, so the children go to a buffer first. If it folds, the directory's DeleteLocal is
        // queued for the parent. Otherwise CreateDirRemote is emitted ahead of the children so the
        // directory exists first.
        if (li.Dir) {
          std::vector<Decision> tmp;
          BufferSink buf(tmp);
          VisitResult r = checkChanges(ctx, p, true, false, std::string(), buf);
          if (r.err) return r.err;
          if (r.deletedLocally) {
            deleteLocals.push_back(makeDecision(p, DecisionDeleteLocal, "", true, &li, nullptr));
          } else if (Error e = take.Emit(p, DecisionCreateDirRemote, "", true, &li, nullptr)) {
            return e;
          }
          return flush(tmp, take);
        }
        deleteLocals.push_back(makeDecision(p, DecisionDeleteLocal, li.Etag, false, &li, nullptr));
        return {};
      // Never committed, so this is new local content. A directory is created remotely before its
      // children are visited straight into take.
      case CommitedNo:
        if (li.Dir) {
          if (Error e = take.Emit(p, DecisionCreateDirRemote, li.Etag, true, &li, nullptr)) {
            return e;
          }
          return checkChanges(ctx, p, false, false, std::string(), take).err;
        }
        return take.Emit(p, DecisionUploadLocal, li.Etag, false, &li, nullptr);
      // Any other commit state is queued for local deletion, keeping the item's kind.
      default:
        deleteLocals.push_back(makeDecision(p, DecisionDeleteLocal, li.Etag, li.Dir, &li, nullptr));
        return {};
    }
  }

  // Remote entry without a local entry.
  Error checkChangesImport(const Canceller& ctx, const RemoteItem& ri, Sink& take) {
    const std::string& p = ri.RelativePath;
    // The local directory is created before its children are visited, so their decisions follow
    // it.
    if (ri.Dir) {
      if (Error e = take.Emit(p, DecisionCreateDirLocal, ri.Etag, true, nullptr, &ri)) {
        return e;
      }
      return checkChanges(ctx, p, false, false, std::string(), take).err;
    }
    if (ri.Etag.empty()) return {};  // the service has no version of it to bring down
    return take.Emit(p, DecisionDownloadRemote, ri.Etag, false, nullptr, &ri);
  }

  // Both sides present.
  Error checkChangesConflict(const Canceller& ctx, const LocalItem& li, const RemoteItem& ri,
                             Sink& take, std::vector<Decision>& deleteRemotes) {
    const std::string& p = li.RelativePath;
    // decide builds a record to hold back for the fold, while emit sends the decision at once;
    // both use the remote etag and kind.
    auto decide = [&](DecisionFlag f) { return makeDecision(p, f, ri.Etag, ri.Dir, &li, &ri); };
    auto emit = [&](DecisionFlag f) { return take.Emit(p, f, ri.Etag, ri.Dir, &li, &ri); };
    auto visit = [&](Sink& s, bool tryLocal, bool tryRemote) {
      return checkChanges(ctx, p, tryLocal, tryRemote, std::string(), s);
    };
    const bool tagsEqual = li.Etag == ri.Etag;

    switch (li.Commited) {
      case CommitedYes:
        if (li.Dir && !ri.Dir) {
          // The probe visit only asks whether the whole local directory could fold away. If it
          // cannot, the result is a conflict. If it can and the remote file has a version, one
          // decision replaces the directory with the download.
          ProbeSink probe(ctx);
          VisitResult r = visit(probe, true, false);
          if (r.err) return r.err;
          if (!r.deletedLocally) return emit(DecisionConflict);
          if (ri.Etag.empty()) return {};
          return emit(DecisionDeleteLocalAndDownloadRemote);
        }
        // With both sides directories, only the children decide anything, and folding is off.
        if (li.Dir && ri.Dir) return visit(take, false, false).err;
        if (ri.Dir) {
          // An unchanged local file that the remote side replaced by a directory: a download
          // cannot bring a directory down, so replace the file by the directory instead.
          if (Error e = emit(DecisionDeleteLocalAndCreateDirLocal)) return e;
          return visit(take, false, false).err;
        }
        // Without a remote version, or with matching etags, there is nothing to bring down.
        if (ri.Etag.empty() || tagsEqual) return {};
        return emit(DecisionDownloadRemote);
      case CommitedNo:
        if (li.Dir && ri.Dir) {
          if (Error e = emit(DecisionCreateDirLocal)) return e;
          return visit(take, false, false).err;
        }
        // Uncommitted local changes on both sides: a kind mismatch is a conflict, and two files
        // upload only when the etags still match.
        if (li.Dir != ri.Dir) return emit(DecisionConflict);
        return emit(tagsEqual ? DecisionUploadLocal : DecisionConflict);
      default:
        // The children are buffered with remote folding on. If the directory folds, the children's
        // decisions are flushed first and the directory's DeleteRemote is queued for the parent's
        // fold test. Otherwise CreateDirLocal precedes the children.
        if (li.Dir && ri.Dir) {
          std::vector<Decision> tmp;
          BufferSink buf(tmp);
          VisitResult r = visit(buf, false, true);
          if (r.err) return r.err;
          if (r.deletedRemotely) {
            if (Error e = flush(tmp, take)) return e;
            deleteRemotes.push_back(decide(DecisionDeleteRemote));
            return {};
          }
          if (Error e = emit(DecisionCreateDirLocal)) return e;
          return flush(tmp, take);
        }
        if (li.Dir) {  // remote file
          if (ri.Etag.empty()) return {};
          return emit(DecisionDownloadRemote);
        }
        if (ri.Dir) {
          if (Error e = emit(DecisionCreateDirLocal)) return e;
          return visit(take, false, false).err;
        }
        // Matching etags mean the remote copy is the one recorded locally, so it is queued for
        // remote deletion and counts toward the parent's fold.
        if (tagsEqual) {
          deleteRemotes.push_back(decide(DecisionDeleteRemote));
          return {};
        }
        if (ri.Etag.empty()) return {};
        return emit(DecisionDownloadRemote);
    }
  }

  const std::shared_ptr<LocalFS> local_;
  const std::shared_ptr<RemoteFS> remote_;
  const DecisionCallback callback_;
  const Options opts_;
};

}  // namespace detail

// Builds the reference walk behind the Provider interface, taking ownership of the callback and
// both file-system handles.
inline std::unique_ptr<Provider> NewRecursiveProvider(std::shared_ptr<LocalFS> local,
                                                      std::shared_ptr<RemoteFS> remote,
                                                      DecisionCallback callback, Options opts) {
  return std::make_unique<detail::provider>(std::move(local), std::move(remote),
                                            std::move(callback), opts);
}

}  // namespace vantry::fsync::reference

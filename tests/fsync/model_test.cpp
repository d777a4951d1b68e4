// Randomized model check of the engine: a synced tree is perturbed on both sides, the engine's
// decisions are carried out on an in-memory model of both sides the way decision execution
// does, and the walk is repeated until nothing is left to do. Every scenario is replayable:
// FSYNC_SEED=<seed> FSYNC_SCENARIOS=1 runs exactly the scenario a failure names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fsync/fsync.h"
#include "fsync/recursive_reference.h"

namespace vantry::fsync {
namespace {

std::string parentOf(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == 0 ? "/" : p.substr(0, pos);
}

bool isUnder(const std::string& p, const std::string& dir) {
  if (dir == "/") return p != "/";
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

bool atOrUnder(const std::string& p, const std::string& dir) { return p == dir || isUnder(p, dir); }

template <class M>
void eraseSubtree(M& m, const std::string& p) {
  for (auto it = m.lower_bound(p); it != m.end() && atOrUnder(it->first, p);) it = m.erase(it);
}

template <class M>
std::vector<std::string> childrenOf(const M& m, const std::string& p) {
  std::vector<std::string> out;
  std::string prefix = p == "/" ? "/" : p + "/";
  for (auto it = m.lower_bound(prefix);
       it != m.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) out.push_back(it->first);
  }
  return out;
}

// Inserted before the extension of the last segment, as conflict handling names its copies.
std::string conflictName(const std::string& p) {
  auto slash = p.rfind('/');
  auto dot = p.rfind('.');
  if (dot == std::string::npos || dot < slash) return p + " (Local Conflict)";
  return p.substr(0, dot) + " (Local Conflict)" + p.substr(dot);
}

struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : g() % n; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
};

struct RNode {
  bool dir = false;
  std::string etag;
  std::string content;
};

struct LRec {
  bool dir = false;
  std::string etag;
  CommitedFlag c = CommitedYes;
  std::string content;  // on disk unless c is CommitedAwaitingRemoteDeletion
  bool onDisk() const { return c != CommitedAwaitingRemoteDeletion; }
};

struct World {
  std::map<std::string, RNode> remote;
  std::map<std::string, LRec> local;             // the item store, with the disk behind it
  std::map<std::string, std::string> conflicts;  // conflict copies: path -> content
  Options opts;
  int next = 0;
  Rng order{0};  // shuffles listings: the engine must not rely on their order

  std::string fresh(const char* prefix) { return prefix + std::to_string(next++); }
  bool remoteDir(const std::string& p) const {
    if (p == "/") return true;
    auto it = remote.find(p);
    return it != remote.end() && it->second.dir;
  }
  bool localDiskDir(const std::string& p) const {
    if (p == "/") return true;
    auto it = local.find(p);
    return it != local.end() && it->second.dir && it->second.onDisk();
  }
};

class ModelLocal final : public LocalFS {
 public:
  explicit ModelLocal(World& w) : w_(w) {}
  Error GetChildren(const std::string& p, LocalItems& out) override {
    if (p != "/") {
      auto it = w_.local.find(p);
      if (it == w_.local.end() || !it->second.dir) return {};
    }
    for (const auto& c : childrenOf(w_.local, p)) {
      const LRec& r = w_.local.at(c);
      out.push_back({c, r.dir, r.etag, r.c});
    }
    std::shuffle(out.begin(), out.end(), w_.order.g);
    return {};
  }

 private:
  World& w_;
};

class ModelRemote final : public RemoteFS {
 public:
  explicit ModelRemote(World& w) : w_(w) {}
  Error GetChildren(const std::string& p, RemoteItems& out) override {
    if (!w_.remoteDir(p)) return {};
    for (const auto& c : childrenOf(w_.remote, p)) {
      const RNode& n = w_.remote.at(c);
      out.push_back({c, n.dir, n.etag});
    }
    std::shuffle(out.begin(), out.end(), w_.order.g);
    return {};
  }

 private:
  World& w_;
};

const char* kNames[] = {"a", "b", "c.txt", "d", "e.jpg"};

std::string pickDir(Rng& r, const std::vector<std::string>& dirs) {
  return dirs[r.below(dirs.size())];
}
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}
std::string tagOf(const std::string& content) { return "t-" + content; }

void buildSyncedTree(World& w, Rng& r) {
  int n = static_cast<int>(r.below(14));
  std::vector<std::string> dirs{"/"};
  for (int i = 0; i < n; ++i) {
    std::string p = join(pickDir(r, dirs), kNames[r.below(5)]);
    if (w.remote.contains(p)) continue;
    if (r.chance(35)) {
      std::string tag = r.chance(50) ? "" : w.fresh("dt");
      w.remote[p] = {true, tag, ""};
      w.local[p] = {true, r.chance(50) ? "" : tag, CommitedYes, ""};
      dirs.push_back(p);
    } else {
      std::string content = w.fresh("base");
      w.remote[p] = {false, tagOf(content), content};
      w.local[p] = {false, tagOf(content), CommitedYes, content};
    }
  }
}

void perturbLocal(World& w, Rng& r) {
  int ops = static_cast<int>(r.below(5));
  for (int i = 0; i < ops; ++i) {
    std::vector<std::string> onDisk, dirs{"/"};
    for (const auto& [p, rec] : w.local) {
      if (!rec.onDisk()) continue;
      onDisk.push_back(p);
      if (rec.dir) dirs.push_back(p);
    }
    int op = static_cast<int>(r.below(6));
    if (onDisk.empty()) op = 1 + static_cast<int>(r.below(2));
    std::string target = onDisk.empty() ? "" : onDisk[r.below(onDisk.size())];
    switch (op) {
      case 0: {  // edit
        LRec& rec = w.local[target];
        if (rec.dir) break;
        rec.content = w.fresh("local");
        rec.c = CommitedNo;
        break;
      }
      case 1:
      case 2: {  // create a file or a directory
        std::string p = join(pickDir(r, dirs), kNames[r.below(5)]);
        auto it = w.local.find(p);
        if (it != w.local.end() && it->second.onDisk()) break;
        std::string etag =
            it != w.local.end() ? it->second.etag : "";  // re-created: the record stays
        eraseSubtree(w.local, p);
        if (op == 1) {
          w.local[p] = {false, etag, CommitedNo, w.fresh("local")};
        } else {
          w.local[p] = {true, etag, CommitedNo, ""};
        }
        break;
      }
      case 3:  // delete
        for (auto it = w.local.lower_bound(target);
             it != w.local.end() && atOrUnder(it->first, target); ++it) {
          it->second.c = CommitedAwaitingRemoteDeletion;
        }
        break;
      case 4: {  // swap a file for a directory or back
        LRec rec = w.local[target];
        eraseSubtree(w.local, target);
        if (rec.dir) {
          w.local[target] = {false, rec.etag, CommitedNo, w.fresh("local")};
        } else {
          w.local[target] = {true, rec.etag, CommitedNo, ""};
          if (r.chance(50)) w.local[join(target, "n")] = {false, "", CommitedNo, w.fresh("local")};
        }
        break;
      }
      default: {  // a new file deep down
        std::string d = pickDir(r, dirs);
        std::string sub = join(d, "deep");
        if (w.local.contains(sub)) break;
        w.local[sub] = {true, "", CommitedNo, ""};
        w.local[join(sub, "x")] = {true, "", CommitedNo, ""};
        w.local[join(join(sub, "x"), "f.txt")] = {false, "", CommitedNo, w.fresh("local")};
        break;
      }
    }
  }
}

void perturbRemote(World& w, Rng& r) {
  int ops = static_cast<int>(r.below(5));
  auto newFile = [&](const std::string& p) {
    std::string content = w.fresh("remote");
    // Some entries come without a tag: the service has no version of them.
    w.remote[p] = {false, r.chance(12) ? "" : tagOf(content), content};
  };
  for (int i = 0; i < ops; ++i) {
    std::vector<std::string> all, dirs{"/"};
    for (const auto& [p, n] : w.remote) {
      all.push_back(p);
      if (n.dir) dirs.push_back(p);
    }
    int op = static_cast<int>(r.below(5));
    if (all.empty()) op = 1 + static_cast<int>(r.below(2));
    std::string target = all.empty() ? "" : all[r.below(all.size())];
    switch (op) {
      case 0:  // edit
        if (!w.remote[target].dir) newFile(target);
        break;
      case 1:
      case 2: {  // create
        std::string p = join(pickDir(r, dirs), kNames[r.below(5)]);
        if (w.remote.contains(p)) break;
        if (op == 1) {
          newFile(p);
        } else {
          w.remote[p] = {true, r.chance(50) ? "" : w.fresh("dt"), ""};
        }
        break;
      }
      case 3:  // delete
        eraseSubtree(w.remote, target);
        break;
      default: {  // swap
        bool wasDir = w.remote[target].dir;
        eraseSubtree(w.remote, target);
        if (wasDir) {
          newFile(target);
        } else {
          w.remote[target] = {true, r.chance(50) ? "" : w.fresh("dt"), ""};
          if (r.chance(50)) newFile(join(target, "n"));
        }
        break;
      }
    }
  }
}

// Carries a decision out the way decision execution does; false when the side refuses it
// (it is then left for a later round, as a failed attempt is retried).
bool apply(World& w, const Decision& d) {
  const std::string& p = d.RelativePath;
  auto deleteLocal = [&] { eraseSubtree(w.local, p); };
  auto download = [&] {
    auto it = w.remote.find(p);
    if (it == w.remote.end()) return false;
    if (it->second.dir) return true;  // nothing to do for a folder
    if (!w.localDiskDir(parentOf(p))) return false;
    eraseSubtree(w.local, p);
    w.local[p] = {false, it->second.etag, CommitedYes, it->second.content};
    return true;
  };
  auto createDirLocal = [&] {
    if (!w.localDiskDir(parentOf(p))) return false;
    auto it = w.local.find(p);
    if (it == w.local.end()) {
      w.local[p] = {true, "", CommitedYes, ""};
    } else {
      if (!it->second.dir) eraseSubtree(w.local, p + "/");
      it->second.dir = true;
      it->second.c = CommitedYes;
      it->second.content.clear();
    }
    return true;
  };
  switch (d.Flag) {
    case DecisionUploadLocal: {
      auto it = w.local.find(p);
      if (it == w.local.end() || it->second.dir || !it->second.onDisk()) return false;
      if (!w.remoteDir(parentOf(p))) return false;
      if (w.remote.contains(p) && w.remote[p].dir) return false;
      std::string tag = tagOf(it->second.content);
      w.remote[p] = {false, tag, it->second.content};
      it->second.etag = tag;
      it->second.c = CommitedYes;
      return true;
    }
    case DecisionCreateDirLocal:
      return createDirLocal();
    case DecisionCreateDirRemote: {
      if (!w.remoteDir(parentOf(p))) return false;
      if (w.remote.contains(p)) return false;
      w.remote[p] = {true, w.fresh("dt"), ""};
      auto it = w.local.find(p);
      if (it != w.local.end()) {
        it->second.etag.clear();
        it->second.c = CommitedYes;
      }
      return true;
    }
    case DecisionDownloadRemote:
      return download();
    case DecisionDeleteLocal:
      deleteLocal();
      return true;
    case DecisionDeleteRemote: {
      auto it = w.remote.find(p);
      if (it != w.remote.end() && it->second.dir && !w.opts.RemoteFSDeleteNonEmptyFolder &&
          !childrenOf(w.remote, p).empty()) {
        return false;
      }
      eraseSubtree(w.remote, p);
      deleteLocal();
      return true;
    }
    case DecisionConflict:
      for (auto it = w.local.lower_bound(p); it != w.local.end() && atOrUnder(it->first, p); ++it) {
        if (!it->second.onDisk()) continue;
        w.conflicts[conflictName(p) + it->first.substr(p.size())] =
            it->second.dir ? "<dir>" : it->second.content;
      }
      deleteLocal();
      return true;
    case DecisionDeleteLocalAndCreateDirLocal:
      deleteLocal();
      return createDirLocal();
    case DecisionDeleteLocalAndDownloadRemote:
      deleteLocal();
      return download();
  }
  return false;
}

bool isDeletion(DecisionFlag f) { return f == DecisionDeleteLocal || f == DecisionDeleteRemote; }
bool createsDir(DecisionFlag f) {
  return f == DecisionCreateDirLocal || f == DecisionCreateDirRemote ||
         f == DecisionDeleteLocalAndCreateDirLocal;
}

std::string dump(const World& w) {
  std::ostringstream os;
  os << "  remote:\n";
  for (const auto& [p, n] : w.remote)
    os << "    " << p << (n.dir ? "/ " : " ") << n.etag << " " << n.content << "\n";
  os << "  local:\n";
  for (const auto& [p, r] : w.local) {
    os << "    " << p << (r.dir ? "/ " : " ") << r.etag << " " << ToString(r.c) << " " << r.content
       << "\n";
  }
  os << "  conflicts:\n";
  for (const auto& [p, c] : w.conflicts) os << "    " << p << " " << c << "\n";
  return os.str();
}

std::string describe(const Decision& d) {
  return ToString(d.Flag) + " " + d.RelativePath + " '" + d.RemoteValidEtag + "'" +
         (d.RemoteIsDir ? " dir" : "");
}

// Checks the order rules of one round's output.
std::string checkOrder(const std::vector<Decision>& ds) {
  for (size_t i = 0; i < ds.size(); ++i) {
    const Decision& d = ds[i];
    for (size_t j = 0; j < ds.size(); ++j) {
      const Decision& o = ds[j];
      if (j < i && createsDir(d.Flag) && isUnder(o.RelativePath, d.RelativePath)) {
        return "emitted inside " + d.RelativePath + " before its creation: " + describe(o);
      }
      if (j > i && isDeletion(d.Flag) && !isDeletion(o.Flag) &&
          isUnder(o.RelativePath, parentOf(d.RelativePath))) {
        return describe(o) + " emitted after the deletion " + describe(d);
      }
      if (j > i && isDeletion(d.Flag) && isDeletion(o.Flag) &&
          isUnder(o.RelativePath, d.RelativePath)) {
        return describe(o) + " emitted after the deletion of its ancestor " + describe(d);
      }
    }
  }
  return "";
}

// Paths where the two sides may stay apart: the service lists a file without a tag, so it is
// never brought down (and whatever the local side holds there is left alone).
bool exempt(const World& w, const std::string& p) {
  for (std::string q = p;; q = parentOf(q)) {
    auto it = w.remote.find(q);
    if (it != w.remote.end() && !it->second.dir && it->second.etag.empty()) return true;
    if (q == "/") return false;
  }
}

std::string checkConverged(const World& w) {
  for (const auto& [p, n] : w.remote) {
    if (exempt(w, p)) continue;
    auto it = w.local.find(p);
    if (it == w.local.end() || !it->second.onDisk()) return "remote " + p + " missing locally";
    const LRec& r = it->second;
    if (r.dir != n.dir) return "kind differs at " + p;
    if (r.c != CommitedYes) return "not committed: " + p;
    if (!n.dir && (r.content != n.content || r.etag != n.etag)) return "content differs at " + p;
  }
  for (const auto& [p, r] : w.local) {
    if (exempt(w, p)) continue;
    if (!w.remote.contains(p)) return "local " + p + " (" + ToString(r.c) + ") missing remotely";
  }
  return "";
}

// The first difference between the walk's decisions and the recursive reference's, if any.
std::string compareWithReference(const std::vector<Decision>& got,
                                 const std::vector<Decision>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i >= got.size()) return "missing decision " + std::to_string(i) + ": " + describe(want[i]);
    if (i >= want.size()) return "extra decision " + std::to_string(i) + ": " + describe(got[i]);
    if (!got[i].Same(want[i]) || !(got[i].Why == want[i].Why)) {
      return "decision " + std::to_string(i) + " is " + describe(got[i]) + " " +
             got[i].Why.ToJSONString() + ", the recursive walk's " + describe(want[i]) + " " +
             want[i].Why.ToJSONString();
    }
  }
  return "";
}

struct Outcome {
  std::string failure;
  int rounds = 0;
};

Outcome runScenario(uint64_t seed) {
  Rng r(seed);
  auto w = std::make_shared<World>();
  w->order = Rng(seed ^ 0x9e3779b97f4a7c15ULL);
  w->opts = {r.chance(70), r.chance(70)};
  buildSyncedTree(*w, r);
  perturbLocal(*w, r);
  perturbRemote(*w, r);

  // What must survive: every locally changed file, every tagged remote change.
  std::vector<std::string> localChanges, remoteContents;
  for (const auto& [p, rec] : w->local) {
    if (rec.onDisk() && !rec.dir && rec.c == CommitedNo) localChanges.push_back(rec.content);
  }
  for (const auto& [p, n] : w->remote) {
    if (!n.dir && !n.etag.empty() && n.content.starts_with("remote"))
      remoteContents.push_back(n.content);
  }
  const std::string start = dump(*w);

  std::vector<Decision> round, referenceRound;
  auto provider = NewProvider(
      std::make_shared<ModelLocal>(*w), std::make_shared<ModelRemote>(*w),
      [&](const Canceller&, const Decision& d) {
        round.push_back(d);
        return Error();
      },
      w->opts);
  auto reference = reference::NewRecursiveProvider(
      std::make_shared<ModelLocal>(*w), std::make_shared<ModelRemote>(*w),
      [&](const Canceller&, const Decision& d) {
        referenceRound.push_back(d);
        return Error();
      },
      w->opts);
  // Runs the reference on the listings the walk saw (the listers shuffle), then leaves the
  // shuffling where the walk left it, so that a seed replays the same scenario either way.
  auto likeReference = [&](const Rng& before, auto&& run) {
    Rng after = w->order;
    w->order = before;
    run();
    w->order = after;
  };
  NeverCancelled ctx;
  Outcome out;
  std::ostringstream log;
  auto fail = [&](const std::string& why) {
    out.failure = why +
                  "\nstart (fold local=" + std::to_string(w->opts.LocalFSDeleteNonEmptyFolder) +
                  " remote=" + std::to_string(w->opts.RemoteFSDeleteNonEmptyFolder) + "):\n" +
                  start + log.str() + "end:\n" + dump(*w);
    return out;
  };
  constexpr int kFlakyRounds = 2;
  constexpr int kMaxRounds = kFlakyRounds + 6;
  const bool flaky = r.chance(30);
  for (;; ++out.rounds) {
    round.clear();
    const Rng before = w->order;
    if (Error e = provider->DoInitialSync(ctx)) return fail("walk failed: " + e.Message());
    referenceRound.clear();
    likeReference(before, [&] { (void)reference->DoInitialSync(ctx); });
    if (std::string e = compareWithReference(round, referenceRound); !e.empty()) {
      return fail("not the recursive walk's decisions: " + e);
    }
    if (round.empty()) break;
    if (out.rounds == kMaxRounds)
      return fail("no end after " + std::to_string(kMaxRounds) + " rounds");
    log << "round " << out.rounds << ":\n";
    for (const auto& d : round) log << "    " << describe(d) << "\n";
    if (std::string e = checkOrder(round); !e.empty()) return fail(e);
    for (const auto& d : round) {
      const Rng before = w->order;
      CheckDecisionResult c = provider->CheckDecision(ctx, d);
      if (c.err || !c.ok)
        return fail("fresh decision not confirmed by the re-check: " + describe(d));
      CheckDecisionResult rc;
      likeReference(before, [&] { rc = reference->CheckDecision(ctx, d); });
      if (rc.ok != c.ok) return fail("re-check differs from the recursive walk's: " + describe(d));
    }
    for (const auto& d : round) {
      CheckDecisionResult c = provider->CheckDecision(ctx, d);
      if (c.err) return fail("re-check failed");
      if (!c.ok) continue;
      // In the first rounds some attempts fail (network, locked files) and wait for a later
      // round, so the next walks start from half-done work.
      if (out.rounds < kFlakyRounds && flaky && r.chance(15)) {
        log << "    failed: " << describe(d) << "\n";
        continue;
      }
      if (!apply(*w, d)) log << "    refused: " << describe(d) << "\n";
    }
  }
  if (std::string e = checkConverged(*w); !e.empty()) return fail("sides apart: " + e);
  std::multiset<std::string> kept;
  for (const auto& [p, n] : w->remote) kept.insert(n.content);
  for (const auto& [p, c] : w->conflicts) kept.insert(c);
  for (const auto& c : localChanges) {
    if (!kept.contains(c)) return fail("local change lost: " + c);
  }
  std::set<std::string> localContents;
  for (const auto& [p, rec] : w->local) {
    if (rec.onDisk()) localContents.insert(rec.content);
  }
  for (const auto& c : remoteContents) {
    if (!localContents.contains(c))
      return fail("remote content never reached the local side: " + c);
  }
  return out;
}

uint64_t envOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Fewer under the sanitizers and under Wine, where each scenario is many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr uint64_t kDefaultScenarios = 3000;
#else
constexpr uint64_t kDefaultScenarios = 20000;
#endif

TEST(ModelCheck, RandomScenariosConvergeWithoutLoss) {
  const uint64_t base = envOr("FSYNC_SEED", std::random_device{}());
  const uint64_t scenarios = envOr("FSYNC_SCENARIOS", kDefaultScenarios);
  std::cout << "fsync model check: FSYNC_SEED=" << base << " FSYNC_SCENARIOS=" << scenarios << "\n";
  int maxRounds = 0;
  for (uint64_t i = 0; i < scenarios; ++i) {
    Outcome o = runScenario(base + i);
    ASSERT_TRUE(o.failure.empty())
        << "replay with FSYNC_SEED=" << base + i << " FSYNC_SCENARIOS=1\n"
        << o.failure;
    maxRounds = std::max(maxRounds, o.rounds);
  }
  std::cout << "fsync model check: " << scenarios << " scenarios, at most " << maxRounds
            << " rounds\n";
}

// Seeds that once found a fault, kept so that the fault stays fixed whatever the random base.
TEST(ModelCheck, Regressions) {
  for (uint64_t seed : std::initializer_list<uint64_t>{
           2714206057,  // committed file replaced remotely by a directory
       }) {
    Outcome o = runScenario(seed);
    EXPECT_TRUE(o.failure.empty()) << "seed " << seed << "\n" << o.failure;
  }
}


// Listers that name children outside the listed directory (or with doubled separators) are
// odd, but the walk must still decide exactly as the recursive one did.
TEST(ModelCheck, ChildPathsOutsideTheirDirectoryAsTheRecursiveWalk) {
  struct Odd final : public LocalFS, public RemoteFS {
    std::map<std::string, std::vector<std::pair<std::string, bool>>> kids;
    explicit Odd(bool) {}
    Error GetChildren(const std::string& p, LocalItems& out) override {
      for (auto& [c, dir] : kids[p]) out.push_back({c, dir, "t" + c, CommitedNo});
      return {};
    }
    Error GetChildren(const std::string& p, RemoteItems& out) override {
      for (auto& [c, dir] : kids[p]) out.push_back({c, dir, "t" + c});
      return {};
    }
  };
  auto tree = [](bool local) {
    auto o = std::make_shared<Odd>(local);
    o->kids["/"] = {{"/a", true}, {"/b", true}};
    o->kids["/a"] = {{"/b/x", true}, {"/a/y", false}, {"/a//w", true}};
    o->kids["/b/x"] = {{"/b/x/z", false}, {"/elsewhere", true}};
    o->kids["/a//w"] = {{"/a//w/v", false}};
    o->kids["/elsewhere"] = {{"/elsewhere/q", false}};
    if (local) o->kids["/b"] = {{"b-relative", false}};
    return o;
  };
  // Local side only, remote side only, both.
  for (auto [withLocal, withRemote] : {std::pair{true, false}, {false, true}, {true, true}}) {
    std::vector<Decision> got, want;
    std::shared_ptr<LocalFS> lfs = withLocal ? tree(true) : std::make_shared<Odd>(true);
    std::shared_ptr<RemoteFS> rfs = withRemote ? tree(false) : std::make_shared<Odd>(false);
    auto collect = [](std::vector<Decision>& into) {
      return [&into](const Canceller&, const Decision& d) {
        into.push_back(d);
        return Error();
      };
    };
    NeverCancelled ctx;
    ASSERT_FALSE(NewProvider(lfs, rfs, collect(got), {})->DoInitialSync(ctx));
    ASSERT_FALSE(
        reference::NewRecursiveProvider(lfs, rfs, collect(want), {})->DoInitialSync(ctx));
    EXPECT_GT(got.size(), 5u);
    EXPECT_EQ(compareWithReference(got, want), "");
  }
}

}  // namespace
}  // namespace vantry::fsync

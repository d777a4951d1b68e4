// Throughput of the change check on synthetic trees held by in-memory listers, against a plain
// hash join of the same listings measured in the same run.
//
// Trees: 100 000 entries in 10 000 folders, 1 000 000 entries in 100 000 folders (both: top
// folders of 99 subfolders, 9 files in every folder), and one flat folder of 100 000 files.
// "tree" has an empty local side (the first sync: the engine matches nothing). "synced" is the
// same shape with all three views populated (the item store's records with their last synced
// tags and commit states, and the remote tree) and 5 % of the files changed: edited remotely
// or locally, deleted on either side, new remotely; every folder is matched child by child.
// The baseline walks the same directories through the same listers and emits one record per
// path present on one side only or with different tags. "flat synced" has both sides full
// and in step: nothing to emit, every child matched, which is where a quadratic match would
// show.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsync/fsync.h"

namespace fs = vantry::fsync;

namespace {

// Like the item store and the remote tree cache, the listers keep each directory's entries by
// name and build the children's full paths when they are listed.
struct Entry {
  std::string name;
  bool dir = false;
  std::string etag;
  fs::CommitedFlag commited = fs::CommitedYes;  // local side only
};

struct Tree {
  std::unordered_map<std::string, std::vector<Entry>> remote;  // directory -> children
  std::unordered_map<std::string, std::vector<Entry>> local;
  size_t entries = 0;
};

std::string child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

void addDir(Tree& t, const std::string& dir, const std::string& name, bool local) {
  t.remote[dir].push_back({name, true, ""});
  if (local) t.local[dir].push_back({name, true, ""});
  ++t.entries;
}

void addFile(Tree& t, const std::string& dir, const std::string& name, bool local) {
  std::string tag = "etag-" + std::to_string(t.entries);
  t.remote[dir].push_back({name, false, tag});
  if (local) t.local[dir].push_back({name, false, tag});
  ++t.entries;
}

// `tops` top folders, each with 99 subfolders; 9 files in every folder.
Tree nested(int tops) {
  Tree t;
  char name[32];
  for (int i = 0; i < tops; ++i) {
    std::snprintf(name, sizeof name, "d%05d", i);
    std::string top = child("/", name);
    addDir(t, "/", name, false);
    for (int f = 0; f < 9; ++f) addFile(t, top, "f" + std::to_string(f) + ".jpg", false);
    for (int s = 0; s < 99; ++s) {
      std::snprintf(name, sizeof name, "s%02d", s);
      std::string sub = child(top, name);
      addDir(t, top, name, false);
      for (int f = 0; f < 9; ++f) addFile(t, sub, "f" + std::to_string(f) + ".jpg", false);
    }
  }
  return t;
}

// nested(tops) with the local side populated from it, then 5 % of the files changed.
Tree threeViews(int tops) {
  Tree t = nested(tops);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& [dir, kids] : t.remote) {
    std::vector<Entry>& local = t.local[dir];
    std::vector<Entry> remote;
    remote.reserve(kids.size());
    for (Entry& e : kids) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint64_t r = e.dir ? 999 : x % 1000;
      Entry l = e;
      if (r < 20) {  // edited remotely
        local.push_back(l);
        e.etag += "-2";
        remote.push_back(std::move(e));
      } else if (r < 30) {  // edited locally
        l.commited = fs::CommitedNo;
        local.push_back(std::move(l));
        remote.push_back(std::move(e));
      } else if (r < 35) {  // deleted remotely
        local.push_back(std::move(l));
      } else if (r < 40) {  // deleted locally
        l.commited = fs::CommitedAwaitingRemoteDeletion;
        local.push_back(std::move(l));
        remote.push_back(std::move(e));
      } else if (r < 50) {  // new remotely
        remote.push_back(std::move(e));
      } else {
        local.push_back(std::move(l));
        remote.push_back(std::move(e));
      }
    }
    kids = std::move(remote);
  }
  return t;
}

Tree flat(int n, bool local) {
  Tree t;
  for (int i = 0; i < n; ++i) addFile(t, "/", "IMG_" + std::to_string(100000 + i) + ".jpg", local);
  return t;
}

class TreeLocal final : public fs::LocalFS {
 public:
  explicit TreeLocal(const Tree& t) : t_(t) {}
  fs::Error GetChildren(const std::string& p, fs::LocalItems& out) override {
    auto it = t_.local.find(p);
    if (it == t_.local.end()) return {};
    out.reserve(it->second.size());
    for (const Entry& e : it->second)
      out.push_back({child(p, e.name), e.dir, e.etag, e.commited});
    return {};
  }

 private:
  const Tree& t_;
};

class TreeRemote final : public fs::RemoteFS {
 public:
  explicit TreeRemote(const Tree& t) : t_(t) {}
  fs::Error GetChildren(const std::string& p, fs::RemoteItems& out) override {
    auto it = t_.remote.find(p);
    if (it == t_.remote.end()) return {};
    out.reserve(it->second.size());
    for (const Entry& e : it->second) out.push_back({child(p, e.name), e.dir, e.etag});
    return {};
  }

 private:
  const Tree& t_;
};

// The baseline: per directory, list both sides, index the local side by path, probe it with
// every remote entry and emit one record for every path present on one side only or with
// different tags, then descend into the directories.
struct Record {
  std::string path;
  bool local;
};

size_t hashJoin(fs::LocalFS& l, fs::RemoteFS& r, const std::string& dir,
                const std::function<void(const Record&)>& emit) {
  fs::LocalItems lis;
  fs::RemoteItems ris;
  (void)l.GetChildren(dir, lis);
  (void)r.GetChildren(dir, ris);
  struct Seen {
    const fs::LocalItem* item;
    bool remotely;
  };
  std::unordered_map<std::string_view, Seen> localPaths;
  localPaths.reserve(lis.size());
  for (const auto& i : lis) localPaths.emplace(i.RelativePath, Seen{&i, false});
  size_t n = 0;
  for (const auto& i : ris) {
    auto it = localPaths.find(i.RelativePath);
    if (it == localPaths.end()) {
      emit(Record{i.RelativePath, false});
      ++n;
    } else {
      it->second.remotely = true;
      if (it->second.item->Etag != i.Etag) {
        emit(Record{i.RelativePath, false});
        ++n;
      }
    }
    if (i.Dir) n += hashJoin(l, r, i.RelativePath, emit);
  }
  for (const auto& i : lis) {
    if (!localPaths[i.RelativePath].remotely) {
      emit(Record{i.RelativePath, true});
      ++n;
    }
  }
  return n;
}

const Tree& tree100k() {
  static Tree t = nested(100);
  return t;
}
const Tree& tree1m() {
  static Tree t = nested(1000);
  return t;
}
const Tree& synced100k() {
  static Tree t = threeViews(100);
  return t;
}
const Tree& synced1m() {
  static Tree t = threeViews(1000);
  return t;
}
const Tree& flat100k() {
  static Tree t = flat(100000, false);
  return t;
}
const Tree& flatSynced100k() {
  static Tree t = flat(100000, true);
  return t;
}

void engine(benchmark::State& state, const Tree& (*tree)()) {
  const Tree& t = tree();
  size_t decisions = 0;
  size_t bytes = 0;
  auto p = fs::NewProvider(
      std::make_shared<TreeLocal>(t), std::make_shared<TreeRemote>(t),
      [&](const fs::Canceller&, const fs::Decision& d) {
        ++decisions;
        bytes += d.RelativePath.size();
        return fs::Error();
      },
      fs::Options{true, true});
  fs::NeverCancelled ctx;
  for (auto _ : state) {
    fs::Error err = p->DoInitialSync(ctx);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["decisions"] = static_cast<double>(decisions / state.iterations());
  state.counters["decisions_per_s"] =
      benchmark::Counter(static_cast<double>(decisions), benchmark::Counter::kIsRate);
}

void baseline(benchmark::State& state, const Tree& (*tree)()) {
  const Tree& t = tree();
  TreeLocal l(t);
  TreeRemote r(t);
  size_t records = 0;
  size_t bytes = 0;
  std::function<void(const Record&)> emit = [&](const Record& rec) {
    ++records;
    bytes += rec.path.size();
  };
  for (auto _ : state) {
    hashJoin(l, r, "/", emit);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["records"] = static_cast<double>(records / state.iterations());
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// Lists every directory on both sides and nothing else: the floor under both walks.
size_t listOnly(fs::LocalFS& l, fs::RemoteFS& r, const std::string& dir) {
  fs::LocalItems lis;
  fs::RemoteItems ris;
  (void)l.GetChildren(dir, lis);
  (void)r.GetChildren(dir, ris);
  size_t n = lis.size() + ris.size();
  for (const auto& i : ris) {
    if (i.Dir) n += listOnly(l, r, i.RelativePath);
  }
  return n;
}

void listing(benchmark::State& state, const Tree& (*tree)()) {
  const Tree& t = tree();
  TreeLocal l(t);
  TreeRemote r(t);
  size_t n = 0;
  for (auto _ : state) {
    n += listOnly(l, r, "/");
  }
  benchmark::DoNotOptimize(n);
}

// Keeps, per benchmark, the fastest repetition's CPU and real time per iteration: on a shared,
// noisy machine the minimum is the figure that repeats.
class Reporter : public benchmark::ConsoleReporter {
 public:
  struct Best {
    double cpu = 0;
    double real = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      Best& b = best[r.run_name.function_name];
      double cpu = r.GetAdjustedCPUTime() * 1e-3, real = r.GetAdjustedRealTime() * 1e-3;
      if (b.cpu == 0 || cpu < b.cpu) b.cpu = cpu;
      if (b.real == 0 || real < b.real) b.real = real;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Best> best;
};

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best CPU time of one walk over `rounds` rounds that alternate the two tree sizes, so that
// both sizes see the same load on a shared machine.
struct Interleaved {
  double engine100k = 1e9, engine1m = 1e9, baseline100k = 1e9, baseline1m = 1e9;
};

Interleaved interleavedScaling(int rounds, const Tree& (*small)(), const Tree& (*large)()) {
  Interleaved out;
  size_t sink = 0;
  auto engineWalk = [&](const Tree& t) {
    auto p = fs::NewProvider(
        std::make_shared<TreeLocal>(t), std::make_shared<TreeRemote>(t),
        [&](const fs::Canceller&, const fs::Decision& d) {
          sink += d.RelativePath.size();
          return fs::Error();
        },
        fs::Options{true, true});
    fs::NeverCancelled ctx;
    double start = threadCPUSeconds();
    (void)p->DoInitialSync(ctx);
    return threadCPUSeconds() - start;
  };
  auto baselineWalk = [&](const Tree& t) {
    TreeLocal l(t);
    TreeRemote r(t);
    std::function<void(const Record&)> emit = [&](const Record& rec) { sink += rec.path.size(); };
    double start = threadCPUSeconds();
    hashJoin(l, r, "/", emit);
    return threadCPUSeconds() - start;
  };
  for (int i = 0; i < rounds; ++i) {
    out.engine100k = std::min(out.engine100k, engineWalk(small()));
    out.engine1m = std::min(out.engine1m, engineWalk(large()));
    out.baseline100k = std::min(out.baseline100k, baselineWalk(small()));
    out.baseline1m = std::min(out.baseline1m, baselineWalk(large()));
  }
  benchmark::DoNotOptimize(sink);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Build the trees before timing starts.
  const Tree* trees[] = {&tree100k(), &tree1m(),  &synced100k(),
                         &synced1m(),  &flat100k(), &flatSynced100k()};
  std::printf(
      "trees: 100k=%zu entries, 1M=%zu entries, synced 100k=%zu, synced 1M=%zu, flat=%zu, "
      "flat synced=%zu\n",
      trees[0]->entries, trees[1]->entries, trees[2]->entries, trees[3]->entries,
      trees[4]->entries, trees[5]->entries);

  struct Case {
    const char* name;
    const Tree& (*tree)();
    int iterations;
  };
  const Case cases[] = {{"tree_100k", tree100k, 5},
                        {"tree_1M", tree1m, 2},
                        {"synced_100k", synced100k, 5},
                        {"synced_1M", synced1m, 2},
                        {"flat_100k", flat100k, 10},
                        {"flat_synced_100k", flatSynced100k, 5}};
  using Fn = void (*)(benchmark::State&, const Tree& (*)());
  const std::pair<const char*, Fn> kinds[] = {
      {"engine/", engine}, {"baseline/", baseline}, {"listing/", listing}};
  for (const Case& c : cases) {
    for (const auto& [prefix, fn] : kinds) {
      benchmark::RegisterBenchmark((std::string(prefix) + c.name).c_str(), fn, c.tree)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(c.iterations)
          ->Repetitions(5)
          ->ReportAggregatesOnly(false);
    }
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [&](const char* prefix, const char* name) {
    auto it = reporter.best.find(std::string(prefix) + name);
    return it == reporter.best.end() ? Reporter::Best{} : it->second;
  };
  std::printf("\nbest of 5 repetitions, CPU time (real time) per walk:\n");
  for (const Case& c : cases) {
    auto e = get("engine/", c.name), b = get("baseline/", c.name), l = get("listing/", c.name);
    if (e.cpu <= 0 || b.cpu <= 0) continue;
    std::printf(
        "  %-17s engine %8.2f ms (%8.2f)  baseline %8.2f ms (%8.2f)  listing %8.2f ms"
        "  engine/baseline %.2fx (%.2fx)\n",
        c.name, e.cpu * 1e3, e.real * 1e3, b.cpu * 1e3, b.real * 1e3, l.cpu * 1e3, e.cpu / b.cpu,
        e.real / b.real);
  }
  // Growth from 100k to 1M entries, relative: the engine's within 1.1x of the baseline's.
  for (const char* shape : {"tree", "synced"}) {
    std::string small = std::string(shape) + "_100k", large = std::string(shape) + "_1M";
    auto e100k = get("engine/", small.c_str()), e1m = get("engine/", large.c_str());
    auto b100k = get("baseline/", small.c_str()), b1m = get("baseline/", large.c_str());
    auto l100k = get("listing/", small.c_str()), l1m = get("listing/", large.c_str());
    if (e100k.cpu <= 0 || e1m.cpu <= 0 || b100k.cpu <= 0 || b1m.cpu <= 0 || l100k.cpu <= 0) {
      continue;
    }
    const double eg = e1m.cpu / e100k.cpu, bg = b1m.cpu / b100k.cpu;
    std::printf(
        "%s growth 1M / 100k (CPU): engine %.2fx (real %.2fx), baseline %.2fx, listing alone "
        "%.2fx; engine growth / baseline growth %.2f (target <= 1.1)\n",
        shape, eg, e1m.real / e100k.real, bg, l1m.cpu / l100k.cpu, eg / bg);
  }
  const std::pair<const char*, std::pair<const Tree& (*)(), const Tree& (*)()>> shapes[] = {
      {"tree", {tree100k, tree1m}}, {"synced", {synced100k, synced1m}}};
  for (const auto& [shape, sizes] : shapes) {
    Interleaved il = interleavedScaling(9, sizes.first, sizes.second);
    const double eg = il.engine1m / il.engine100k, bg = il.baseline1m / il.baseline100k;
    std::printf(
        "%s interleaved, best of 9 (CPU): engine 100k %.2f ms, 1M %.2f ms, growth %.2fx; "
        "baseline %.2f ms, %.2f ms, growth %.2fx; engine growth / baseline growth %.2f "
        "(target <= 1.1)\n",
        shape, il.engine100k * 1e3, il.engine1m * 1e3, eg, il.baseline100k * 1e3,
        il.baseline1m * 1e3, bg, eg / bg);
  }
  auto ef = get("engine/", "flat_100k"), bf = get("baseline/", "flat_100k");
  if (ef.cpu > 0 && bf.cpu > 0) {
    std::printf(
        "flat folder: %.0f decisions per second (CPU), engine / baseline %.2fx "
        "(real %.2fx; target <= 3x)\n",
        100000 / ef.cpu, ef.cpu / bf.cpu, ef.real / bf.real);
  }
  return 0;
}

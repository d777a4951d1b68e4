// Throughput of the change check on synthetic trees held by in-memory listers, against a plain
// hash join of the same listings measured in the same run.
//
// Trees: 100 000 entries in 10 000 folders, 1 000 000 entries in 100 000 folders (both: top
// folders of 99 subfolders, 9 files in every folder), and one flat folder of 100 000 files.
// The engine runs DoInitialSync against a fresh (empty) local side; the baseline walks the
// same directories through the same listers and emits one record per path present on one
// side only. "flat synced" has both sides full and in step: nothing to emit, every child
// matched, which is where a quadratic match would show.
#include <benchmark/benchmark.h>

#include <algorithm>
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
      out.push_back({child(p, e.name), e.dir, e.etag, fs::CommitedYes});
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
// every remote entry and emit one record for every path present on one side only, then
// descend into the directories.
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
  std::unordered_map<std::string_view, bool> localPaths;  // path -> seen remotely
  localPaths.reserve(lis.size());
  for (const auto& i : lis) localPaths.emplace(i.RelativePath, false);
  size_t n = 0;
  for (const auto& i : ris) {
    auto it = localPaths.find(i.RelativePath);
    if (it == localPaths.end()) {
      emit(Record{i.RelativePath, false});
      ++n;
    } else {
      it->second = true;
    }
    if (i.Dir) n += hashJoin(l, r, i.RelativePath, emit);
  }
  for (const auto& i : lis) {
    if (!localPaths[i.RelativePath]) {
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

Interleaved interleavedScaling(int rounds) {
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
    out.engine100k = std::min(out.engine100k, engineWalk(tree100k()));
    out.engine1m = std::min(out.engine1m, engineWalk(tree1m()));
    out.baseline100k = std::min(out.baseline100k, baselineWalk(tree100k()));
    out.baseline1m = std::min(out.baseline1m, baselineWalk(tree1m()));
  }
  benchmark::DoNotOptimize(sink);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Build the trees before timing starts.
  const Tree* trees[] = {&tree100k(), &tree1m(), &flat100k(), &flatSynced100k()};
  std::printf("trees: 100k=%zu entries, 1M=%zu entries, flat=%zu, flat synced=%zu\n",
              trees[0]->entries, trees[1]->entries, trees[2]->entries, trees[3]->entries);

  struct Case {
    const char* name;
    const Tree& (*tree)();
    int iterations;
  };
  const Case cases[] = {{"tree_100k", tree100k, 5},
                        {"tree_1M", tree1m, 2},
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
  auto e100k = get("engine/", "tree_100k"), e1m = get("engine/", "tree_1M");
  auto b100k = get("baseline/", "tree_100k"), b1m = get("baseline/", "tree_1M");
  auto l100k = get("listing/", "tree_100k"), l1m = get("listing/", "tree_1M");
  if (e100k.cpu > 0 && e1m.cpu > 0 && b100k.cpu > 0 && b1m.cpu > 0 && l100k.cpu > 0) {
    std::printf("decisions per second (CPU): tree_100k %.0f, tree_1M %.0f\n", 100000 / e100k.cpu,
                1000000 / e1m.cpu);
    std::printf(
        "scaling 1M / 100k: engine %.2fx (real %.2fx; target <= 12x), baseline %.2fx, "
        "listing alone %.2fx\n",
        e1m.cpu / e100k.cpu, e1m.real / e100k.real, b1m.cpu / b100k.cpu, l1m.cpu / l100k.cpu);
  }
  Interleaved il = interleavedScaling(9);
  std::printf(
      "interleaved, best of 9 (CPU): engine tree_100k %.2f ms, tree_1M %.2f ms, scaling %.2fx "
      "(target <= 12x); baseline %.2f ms, %.2f ms, scaling %.2fx\n",
      il.engine100k * 1e3, il.engine1m * 1e3, il.engine1m / il.engine100k, il.baseline100k * 1e3,
      il.baseline1m * 1e3, il.baseline1m / il.baseline100k);
  auto ef = get("engine/", "flat_100k"), bf = get("baseline/", "flat_100k");
  if (ef.cpu > 0 && bf.cpu > 0) {
    std::printf(
        "flat folder: %.0f decisions per second (CPU), engine / baseline %.2fx "
        "(real %.2fx; target <= 3x)\n",
        100000 / ef.cpu, ef.cpu / bf.cpu, ef.real / bf.real);
  }
  return 0;
}

// A full walk of a local tree whose every item is already in the item store
// and in sync (the walk at every start of an account), against a plain
// parallel directory walk that stats every entry, on the same tree in the
// same run. Rounds alternate; the figures are the best and the median.
//
//   discover_walk_bench [files=100000] [folders=10000] [rounds=5]
//
// The tree is made under VANTRY_CFAPI_TEST_DIR (else the temporary folder),
// which must keep user extended attributes (the cloud-files stand-in).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "user/discover/discover.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Folders in a tree of fan-out 10 below "/home", files spread evenly.
void MakeTree(const std::string& root, size_t files, size_t folders) {
  // dirs[0] is the "home" folder, and each later folder i is made under dirs[(i - 1) / 10]. For
  // example, d1 to d10 go under home and d11 to d20 go under d1. The parent index is always below
  // i, so the parent already exists when mkdir runs.
  std::vector<std::string> dirs{root + "/home"};
  fs::create_directories(dirs[0]);
  for (size_t i = 1; i < folders; ++i) {
    dirs.push_back(dirs[(i - 1) / 10] + "/d" + std::to_string(i));
    ::mkdir(dirs.back().c_str(), 0755);
  }
  // File i goes into dirs[i % folders], so files spread round-robin. The defaults of 100000 files
  // and 10000 folders put 10 files in each folder. folders must be at least 1, or this modulo
  // divides by zero.
  for (size_t i = 0; i < files; ++i) {
    std::string p = dirs[i % folders] + "/f" + std::to_string(i) + ".txt";
    // Each file holds the first p.size() % 200 bytes of its own path, so sizes vary between files.
    // A path whose length is a multiple of 200 gives an empty file.
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, p.data(), p.size() % 200);
      ::close(fd);
    }
  }
}

// The baseline: the same number of threads reading folders from a shared
// queue, one fstatat per entry.
size_t PlainWalk(const std::string& root, size_t threads) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> todo{root};
  // busy counts folders a worker has taken but not yet finished. An empty queue alone does not end
  // the walk, because a busy worker may still push subfolders.
  size_t busy = 0, entries = 0;
  auto work = [&] {
    size_t mine = 0;
    for (;;) {
      std::string dir;
      {
        std::unique_lock<std::mutex> l(mu);
        // A worker wakes when there is work or when nobody is busy. If the queue is still empty
        // after the wait, busy must be 0, so the whole tree is done and the worker exits.
        cv.wait(l, [&] { return !todo.empty() || busy == 0; });
        if (todo.empty()) break;
        dir = std::move(todo.front());
        todo.pop_front();
        ++busy;
      }
      std::vector<std::string> subs;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          // Skips the "." and ".." entries.
          if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
          struct stat st;
          // With AT_SYMLINK_NOFOLLOW, a symlink to a folder is counted but never entered. An entry
          // that fails to stat is neither counted nor entered.
          if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          ++mine;
          if (S_ISDIR(st.st_mode)) subs.push_back(dir + "/" + e->d_name);
        }
        ::closedir(d);
      }
      // busy is lowered and the subfolders are queued under one lock. Because of this, no waiter
      // can see an empty queue with busy at 0 while subfolders are still pending. notify_all wakes
      // both the workers waiting for work and those waiting to exit.
      std::lock_guard<std::mutex> l(mu);
      --busy;
      for (auto& s : subs) todo.push_back(std::move(s));
      cv.notify_all();
    }
    // Each thread adds its count once, as it exits. The root itself is not counted, only the
    // entries below it.
    std::lock_guard<std::mutex> l(mu);
    entries += mine;
  };
  std::vector<std::thread> ts;
  for (size_t i = 0; i < threads; ++i) ts.emplace_back(work);
  for (auto& t : ts) t.join();
  return entries;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes the upper of the two middle values for an even count. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 100000;
  const size_t folders = argc > 2 ? std::stoul(argv[2]) : 10000;
  // rounds must be at least 1, because the min_element and Median calls below read the timing
  // vectors unchecked.
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;

  const char* base = std::getenv("VANTRY_CFAPI_TEST_DIR");
  std::string parent = base ? base : fs::temp_directory_path().string();
  std::string why;
  if (!cfapi::standin::Supported(parent, &why)) {
    std::fprintf(stderr, "%s cannot hold placeholders: %s\n", parent.c_str(), why.c_str());
    return 1;
  }
  char tmpl[PATH_MAX];
  std::snprintf(tmpl, sizeof tmpl, "%s/vantry-walk-bench-XXXXXX", parent.c_str());
  if (!mkdtemp(tmpl)) return 1;
  // mkdtemp fills in the XXXXXX in place. canonical resolves the result to an absolute path with
  // no symlinks, and every later path is built on it.
  const std::string top = fs::canonical(tmpl).string();
  // The tree lives one level below top, and the whole of top is removed at the end.
  const std::string root = top + "/account";
  fs::create_directories(root);

  std::printf("making %zu files in %zu folders...\n", files, folders);
  MakeTree(root, files, folders);
  cfapi::CfSyncRegistration reg;
  reg.ProviderName = "walk-bench";
  reg.ProviderVersion = "1";
  if (auto err = cfapi::CfRegisterSyncRoot(root, reg, {}, cfapi::CF_REGISTER_FLAG_NONE)) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  // Connected, as the session's root is while it walks.
  auto key = cfapi::CfConnectSyncRoot(root, {}, nullptr, cfapi::CF_CONNECT_FLAG_NONE);
  if (!key) {
    std::fprintf(stderr, "connect: %s\n", key.error().Text().c_str());
    return 1;
  }

  const std::string sub = "00000000-0000-4000-8000-0000000be7c4";
  auto [ctx, cancel] = contextx::WithCancel(contextx::Background());
  syncx::WaitGroup wg;
  syncx::FakeClock still;  // nothing waits on time here
  logx::Logger log;
  auto db = userdb::NewUserDB(sub, root);
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().Text().c_str());
    return 1;
  }
  // Every lookup of a remote child fails, so the walks work only from the local disk and the item
  // store.
  auto paths = pathx::New(log, [](std::string_view) -> errx::Result<api::FolderChild> {
    return errx::Error::New("none");
  }, root, sub);
  shell::Options so;
  so.clock = &still;
  auto sh = shell::New(ctx, wg, log, paths, sub, so);
  discover::Opts o;
  o.DB = *db;
  o.Lfs = localfs::New(ctx, *db, log, paths, sub);
  o.Logger = log;
  o.PathX = paths;
  o.Sub = sub;
  o.HydrationChecks = std::make_shared<discover::PathQueue>(ctx, queuex::Options{std::chrono::seconds(4), false}, still);
  o.CheckChangesQueue = std::make_shared<discover::PathQueue>(ctx);
  o.Shell = sh;
  o.Clock = &still;
  auto disc = discover::New(ctx, wg, o);
  if (!disc) {
    std::fprintf(stderr, "discover: %s\n", disc.error().Text().c_str());
    return 1;
  }

  // Into the store, then synchronised as the executor leaves items: records
  // committed, placeholders in sync (the second walk converts them).
  auto t0 = Clock::now();
  if (auto err = (*disc)->Walk(ctx, "/")) {
    std::fprintf(stderr, "first walk: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("first walk (every record created): %.2f s\n", Seconds(t0));
  {
    // Goes depth-first through the store from "/" along each record's Children. Every record
    // except the root is marked committed with etag "e". A path with no record is skipped along
    // with its subtree.
    std::vector<std::string> stack{"/"};
    while (!stack.empty()) {
      std::string p = stack.back();
      stack.pop_back();
      auto rec = (*db)->GetFileSystemItem(p);
      if (!rec) continue;
      if (p != "/") {
        userdb::FileSystemItemUpdate up;
        up.Commited = vantry::fsync::CommitedYes;
        up.Etag = "e";
        (void)(*db)->UpdateFileSystemItem(p, up);
      }
      for (auto& [name, _] : rec->Children) stack.push_back(tools::JoinRPath(p, name));
    }
  }
  t0 = Clock::now();
  if (auto err = (*disc)->Walk(ctx, "/")) {
    std::fprintf(stderr, "converting walk: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("walk converting every item to a placeholder in sync: %.2f s\n", Seconds(t0));

  std::vector<double> plain, walk;
  size_t entries = 0;
  // Each round runs the plain walk and then Walk back to back, so both see similar cache state.
  // entries keeps the count from the last round.
  for (int r = 0; r < rounds; ++r) {
    t0 = Clock::now();
    // Uses the same thread count as discover's walk routines, so the baseline matches Walk's
    // parallelism.
    entries = PlainWalk(root, discover::maxWalkRoutine);
    plain.push_back(Seconds(t0));
    t0 = Clock::now();
    if (auto err = (*disc)->Walk(ctx, "/")) {
      std::fprintf(stderr, "walk: %s\n", err.Text().c_str());
      return 1;
    }
    walk.push_back(Seconds(t0));
  }
  // The best figure is the shortest time.
  const double pb = *std::min_element(plain.begin(), plain.end()), wb = *std::min_element(walk.begin(), walk.end());
  std::printf("entries: %zu (plus the store and the database files)\n", entries);
  std::printf("plain parallel walk with stat (%zu threads): best %.3f s, median %.3f s\n", discover::maxWalkRoutine,
              pb, Median(plain));
  std::printf("discover Walk of a tree in the store and in sync: best %.3f s, median %.3f s (%.0f entries/s)\n", wb,
              Median(walk), double(files + folders) / wb);
  std::printf("ratio Walk / plain walk: best %.2fx, median %.2fx (target <= 5x)\n", wb / pb,
              Median(walk) / Median(plain));

  // Background work is cancelled and waited for before the root is disconnected, the store closed
  // and the tree removed.
  cancel();
  wg.Wait();
  (void)cfapi::CfDisconnectSyncRoot(*key);
  (*db)->Close();
  fs::remove_all(top);
  return 0;
}

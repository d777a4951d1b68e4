// Kills a writing process with SIGKILL at random points and checks that the
// reopened store holds a consistent tree with every completed operation.
// Replay a run with VANTRY_CRASH_SEED=<seed>.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent copies this environment, filtered, into the writer child.
extern char** environ;

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "db/storetest.h"
#include "db/userdb/userdb.h"

namespace {

using model::CommitedAwaitingRemoteDeletion;
using model::CommitedNo;
using model::CommitedYes;

// Holds what the checker compares for each path. Because == is defaulted, comparing two Trees
// compares every field of every node.
struct Node {
  bool dir = false;
  uint64_t size = 0;
  std::string etag;
  int commited = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // path -> node, root included

// The root is special-cased to avoid a doubled slash: Join("/", "a") gives "/a", and Join("/a",
// "b") gives "/a/b".
std::string Join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}
// Appending "/" to top keeps "/d1" from counting as under "/d10".
bool Under(const std::string& p, const std::string& top) {
  return p == top || p.rfind(top + "/", 0) == 0;
}

// dst is read only by Move and MarkMove. etag is read by CreateFile and SetEtag, and size by
// CreateFile and SetSize.
struct Op {
  enum Kind { CreateFile, CreateDir, SetEtag, SetSize, MarkAwaiting, Confirm, Delete, Move, MarkMove } kind;
  std::string path, dst;
  std::string etag;
  uint64_t size = 0;
};

// Deterministic operations over a model of the tree; the writer and the
// checker run the same generator.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) { tree_["/"] = Node{true, 0, "", CommitedYes}; }
  const Tree& tree() const { return tree_; }

  // Choices depend on the current model, so Apply must run after each Next before the next call.
  // With fewer than 5 items a file is always created. Otherwise roll picks the operation: below 30
  // a file, below 45 a dir, then etag, size, mark, confirm and delete. Up to 94 it is a move when
  // some directory lies outside p; every other case is a MarkMove.
  Op Next() {
    ++n_;
    std::vector<std::string> dirs, items;
    for (auto& [p, nd] : tree_) {
      if (nd.dir) dirs.push_back(p);
      if (p != "/") items.push_back(p);
    }
    int roll = static_cast<int>(rng_() % 100);
    // n_ makes each new name unique (f7, d8, m9) and doubles as the file's size.
    if (items.size() < 5 || roll < 30) return Op{Op::CreateFile, Join(Pick(dirs), "f" + std::to_string(n_)), "", "e" + std::to_string(n_), n_};
    if (roll < 45) return Op{Op::CreateDir, Join(Pick(dirs), "d" + std::to_string(n_)), "", "", 0};
    std::string p = Pick(items);
    if (roll < 55) return Op{Op::SetEtag, p, "", "t" + std::to_string(n_), 0};
    if (roll < 62) return Op{Op::SetSize, p, "", "", n_};
    if (roll < 67) return Op{Op::MarkAwaiting, p, "", "", 0};
    if (roll < 72) return Op{Op::Confirm, p, "", "", 0};
    if (roll < 80) return Op{Op::Delete, p, "", "", 0};
    // Directories inside p are left out, so nothing is moved under itself.
    std::vector<std::string> targets;
    for (auto& d : dirs) {
      if (!Under(d, p)) targets.push_back(d);
    }
    if (roll < 95 && !targets.empty()) return Op{Op::Move, p, Join(Pick(targets), "m" + std::to_string(n_)), "", 0};
    // In the model this only marks p's subtree; the path itself stays where it is.
    return Op{Op::MarkMove, p, "/elsewhere", "", 0};
  }

  void Apply(const Op& op) {
    switch (op.kind) {
      case Op::CreateFile: tree_[op.path] = Node{false, op.size, op.etag, CommitedNo}; break;
      case Op::CreateDir: tree_[op.path] = Node{true, 0, "", CommitedNo}; break;
      case Op::SetEtag: tree_[op.path].etag = op.etag; break;
      case Op::SetSize: {
        auto& nd = tree_[op.path];
        // A size change counts only for a file whose size actually differs, and it resets the
        // commit state.
        if (!nd.dir && nd.size != op.size) {
          nd.size = op.size;
          nd.commited = CommitedNo;
        }
        break;
      }
      case Op::MarkAwaiting:
      case Op::MarkMove: Mark(op.path); break;
      case Op::Confirm: tree_[op.path].commited = CommitedYes; break;
      case Op::Delete:
        for (auto it = tree_.begin(); it != tree_.end();) {
          it = Under(it->first, op.path) ? tree_.erase(it) : std::next(it);
        }
        break;
      // Each path under op.path gets its prefix swapped: moving "/d3" to "/d7/m9" turns "/d3/f5"
      // into "/d7/m9/f5". The renamed nodes are inserted only after the loop, so the iteration
      // never meets them and moves them twice.
      case Op::Move: {
        Tree moved;
        for (auto it = tree_.begin(); it != tree_.end();) {
          if (Under(it->first, op.path)) {
            moved[op.dst + it->first.substr(op.path.size())] = it->second;
            it = tree_.erase(it);
          } else {
            ++it;
          }
        }
        tree_.insert(moved.begin(), moved.end());
        break;
      }
    }
  }

 private:
  // Marking stops at records already marked, as the store's update does.
  void Mark(const std::string& p) {
    // Kids are direct children only. For p "/d3", "/d3/f5" qualifies, while "/d3/d6/f8" is reached
    // through "/d3/d6".
    auto& nd = tree_[p];
    if (nd.commited == CommitedAwaitingRemoteDeletion) return;
    nd.commited = CommitedAwaitingRemoteDeletion;
    std::vector<std::string> kids;
    for (auto& [q, _] : tree_) {
      if (q.size() > p.size() && Under(q, p) && q.find('/', p == "/" ? 1 : p.size() + 1) == std::string::npos) {
        kids.push_back(q);
      }
    }
    for (auto& k : kids) Mark(k);
  }
  // Each call consumes one random value. Callers pass only non-empty lists: dirs always holds "/",
  // and items holds at least 5.
  const std::string& Pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }

  std::mt19937_64 rng_;
  uint64_t n_ = 0;
  Tree tree_;
};

// Maps each Op onto the store call the model expects. For the update calls, only the error of the
// result is kept.
errx::Error RunOp(userdb::DB& db, const Op& op) {
  switch (op.kind) {
    case Op::CreateFile:
    case Op::CreateDir: {
      model::FileSystemItem it;
      it.Dir = op.kind == Op::CreateDir;
      it.Name = userdb::LastComponent(op.path);
      it.Size = op.size;
      it.Etag = op.etag;
      it.Commited = CommitedNo;
      return db.CreateFileSystemItem(op.path, it);
    }
    case Op::SetEtag: {
      model::FileSystemItemUpdate u;
      u.Etag = op.etag;
      return db.UpdateFileSystemItem(op.path, u).error();
    }
    case Op::SetSize: {
      model::FileSystemItemUpdate u;
      u.Size = op.size;
      return db.UpdateFileSystemItem(op.path, u).error();
    }
    case Op::MarkAwaiting:
    case Op::Confirm: {
      model::FileSystemItemUpdate u;
      u.Commited = op.kind == Op::Confirm ? CommitedYes : CommitedAwaitingRemoteDeletion;
      return db.UpdateFileSystemItem(op.path, u).error();
    }
    case Op::Delete: return db.DeleteFileSystemItem(op.path);
    case Op::Move: return db.MoveItem(op.path, op.dst, userdb::MoveItemNone);
    case Op::MarkMove: return db.MoveItem(op.path, op.dst, userdb::MoveItemCommitedNo);
  }
  return {};
}

// When the writer finishes every operation before the kill, the checker accepts a done count equal
// to this value.
constexpr int kMaxOps = 4000;

// The writer: runs inside the child process and reports each finished
// operation on fd 3.
TEST(CrashWriter, Run) {
  const char* store = std::getenv("VANTRY_CRASH_STORE");
  if (!store) GTEST_SKIP() << "runs only as the child of CrashTest";
  uint64_t seed = std::strtoull(std::getenv("VANTRY_CRASH_SEED"), nullptr, 10);
  userdb::Options o;
  if (std::getenv("VANTRY_CRASH_SYNC_EACH")) o.syncWindow = std::chrono::milliseconds(0);
  auto db = userdb::NewUserDB("s", store, o);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  Gen gen(seed);
  // The store call runs first, then the model, then the report byte. A byte is written only after
  // its operation has returned, so the byte count equals the number of completed operations.
  for (int i = 0; i < kMaxOps; ++i) {
    Op op = gen.Next();
    auto err = RunOp(**db, op);
    ASSERT_FALSE(err) << i << ": " << err.Text();
    gen.Apply(op);
    ASSERT_EQ(::write(3, "x", 1), 1);
  }
  (*db)->Close();
}

// Walks the store from the root, checking every reference and name.
void Dump(userdb::DB& db, const std::string& path, Tree& out, std::set<std::string>& ids) {
  auto r = db.GetFileSystemItem(path);
  ASSERT_TRUE(r.ok()) << path << ": " << r.error().Text();
  // Because an ID seen twice stops the walk, a cycle in the children fails the test instead of
  // recursing without end.
  ASSERT_TRUE(ids.insert(r->ID.String()).second) << "record reached twice: " << path;
  if (path != "/") {
    ASSERT_EQ(r->Name, userdb::LastComponent(path));
  }
  out[path] = Node{r->Dir, r->Size, r->Etag, r->Commited};
  for (auto& [name, ch] : r->Children) Dump(db, Join(path, name), out, ids);
}

TEST(CrashTest, KilledWriterLeavesAConsistentStore) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VANTRY_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("crash test seed: %llu (replay with VANTRY_CRASH_SEED)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    // Each round's seeds come from the one printed seed, so a whole run can be replayed from it.
    uint64_t opSeed = rng();
    // Odd rounds wait for the disk at every commit, so the kill often lands
    // inside one.
    bool syncEach = round % 2 == 1;
    // Rounds that sync every commit are killed within the first 40 reported operations, the others
    // within the first 600.
    int killAfter = 1 + static_cast<int>(rng() % (syncEach ? 40 : 600));

    // Everything the child needs is built before fork: between fork and
    // exec only async-signal-safe calls are allowed (other threads may hold
    // the allocator's lock).
    std::vector<std::string> env;
    // Inherited VANTRY_CRASH_ variables are dropped, so the child sees only this round's seed and
    // sync setting.
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("VANTRY_CRASH_", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("VANTRY_CRASH_STORE=" + dir.account());
    env.push_back("VANTRY_CRASH_SEED=" + std::to_string(opSeed));
    if (syncEach) env.push_back("VANTRY_CRASH_SYNC_EACH=1");
    std::vector<char*> envp;
    // The pointers stay valid because env is not changed again before execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "crash_test";
    char arg1[] = "--gtest_filter=CrashWriter.Run";
    char* argv[] = {arg0, arg1, nullptr};

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The pipe's ends may themselves sit on fd 3.
      int w = ::fcntl(fds[1], F_DUPFD, 10);
      ::close(fds[0]);
      ::dup2(w, 3);
      // Discarding the child's stdout keeps its gtest output out of the parent's log. If exec
      // fails, _exit(127) leaves without running the test runner's exit code.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    int done = 0;
    char buf[256];
    while (done < killAfter) {
      // At most killAfter - done bytes are asked for, so the kill follows as soon as the target
      // count is reached.
      ssize_t n = ::read(fds[0], buf, std::min<size_t>(sizeof buf, killAfter - done));
      if (n <= 0) break;
      done += static_cast<int>(n);
    }
    ::kill(pid, SIGKILL);
    // Bytes the child wrote before it died are still counted. EOF comes because the parent closed
    // its copy of the write end, so once the child is gone no writer remains.
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      done += static_cast<int>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any other ending, such as a failed assertion in the writer or exit code 127, fails the
    // round.
    ASSERT_TRUE(done == kMaxOps || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        << "writer failed on its own after " << done << " operations";

    // The store holds either every reported operation, or those and the one
    // that was committing when the kill came.
    Gen gen(opSeed);
    // Replaying the same seed rebuilds both acceptable states. For example, with done 37, before
    // is the tree after 37 operations and after includes the 38th.
    for (int i = 0; i < done; ++i) gen.Apply(gen.Next());
    Tree before = gen.tree();
    gen.Apply(gen.Next());
    Tree after = gen.tree();

    auto db = userdb::NewUserDB("s", dir.account());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    Tree got;
    std::set<std::string> ids;
    Dump(**db, "/", got, ids);
    (*db)->Close();
    EXPECT_TRUE(got == before || got == after)
        << "after " << done << " operations the store holds " << got.size() << " entries, expected "
        << before.size() << " or " << after.size();
    // A record in bucket "fs" that no path reaches would make the raw count larger than the number
    // of IDs the walk found.
    EXPECT_EQ(RawRecords(dir.account() + ".db").size(), ids.size()) << "records no path reaches";
    std::printf("round %d (%s): killed after %d operations, %zu entries\n", round,
                syncEach ? "sync each commit" : "sync window", done, got.size());
  }
}

}  // namespace

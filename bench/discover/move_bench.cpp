// A folder of N synchronised placeholders renamed with mv in the account's
// folder of a running session (real discovery, cloud-files stand-in, item
// store and reference service over TLS): the time until the service shows
// the folder at its new path, and every request that changed something.
// Baseline in the same run: the one move request a client must send, made
// directly with the files API client on a folder of the same size.
//
//   discover_move_bench [files=10000]
//
// The executor and the worker pools are no-ops that count the decisions the
// engine makes: a rename seen as removals and creations would show there.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "service_account.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace {

namespace fs = std::filesystem;
namespace fsync = ::vantry::fsync;
using namespace std::chrono_literals;
using namespace benchsession;

struct Counted {
  std::mutex mu;
  std::vector<std::string> decisions;
};

class CountingExecutor : public decision::Handle {
 public:
  CountingExecutor(std::shared_ptr<Counted> c, std::shared_ptr<decision_storage::Handle> q)
      : c_(std::move(c)), q_(std::move(q)) {}
  void HandleDecision(const contextx::Context& ctx, const fsync::Decision& d) override {
    {
      std::lock_guard<std::mutex> l(c_->mu);
      c_->decisions.push_back(fsync::ToString(d.Flag) + " " + d.RelativePath);
    }
    (void)q_->Succeed(ctx, d);
  }
  void HandleDecisionNotUpload(const contextx::Context&, const decision::DecisionItem&) override {}
  void HandleDecisionUploadLocal(const contextx::Context&, const decision::DecisionItem&) override {}

 private:
  std::shared_ptr<Counted> c_;
  std::shared_ptr<decision_storage::Handle> q_;
};

class LocalTree : public hydration::Handle {
 public:
  bool CheckHydration(const std::string&) override { return true; }
  errx::Error IsTreeHydrated(const std::string&) override { return {}; }
};

// The service's folder `remote` filled with `files` small files.
bool Fill(testserver::Server& srv, const std::string& sub, const std::string& remote, size_t files) {
  if (srv.MakeFolder(remote, sub)) return false;
  for (size_t i = 0; i < files; ++i) {
    if (srv.PutFile(remote + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i), std::nullopt, sub)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 10000;
  ServiceAccount acc;
  if (!acc.Start("move-bench@example.com")) return 1;
  testserver::Server& srv = *acc.srv;
  const std::string& sub = acc.sub;
  std::printf("making %zu files on the service (twice: the session's and the baseline's)...\n", files);
  if (!Fill(srv, sub, "/home/big", files) || !Fill(srv, sub, "/home/plain", files)) {
    std::fprintf(stderr, "cannot fill the service\n");
    return 1;
  }

  // The account as a finished sync leaves it: placeholders on disk and
  // records in the store that agree with the service.
  const std::string userPath = acc.UserPath();
  {
    fs::create_directories(userPath);
    auto db = userdb::NewUserDB(sub, userPath, userdb::Options{});
    if (!db) {
      std::fprintf(stderr, "store: %s\n", db.error().Text().c_str());
      return 1;
    }
    auto record = [&](const std::string& rp, const std::string& remote, bool dir) {
      userdb::FileSystemItem it;
      it.Name = rp == "/" ? "" : rp.substr(rp.rfind('/') + 1);
      it.Dir = dir;
      it.Commited = fsync::CommitedYes;
      if (auto e = srv.Stat(remote, sub)) {
        it.Etag = e->etag;
        it.Size = e->size;
        it.SetModifiedAt(dbtools::WallTime(std::chrono::duration_cast<dbtools::WallTime::duration>(
            std::chrono::nanoseconds(e->modified_ns))));
      }
      return (*db)->CreateFileSystemItem(rp, it);
    };
    std::vector<cfapi::CfPlaceholderCreateInfo> dirs(1), leaves;
    dirs[0].RelativeFileName = "home";
    dirs[0].FsMetadata.BasicInfo.FileAttributes = cfapi::kAttrDirectory;
    dirs[0].Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    std::string failed;
    auto check = [&](errx::Error err, const std::string& what) {
      if (err && failed.empty()) failed = what + ": " + err.Text();
    };
    // The session registers the root again, as it does at every start.
    if (auto err = windowsx::registerSyncRoot(userPath)) check(err, "register");
    if (!(*db)->GetFileSystemItem("/").ok()) check(record("/", "/", true), "/");
    check(record("/home", "/home", true), "/home");
    check(record("/home/big", "/home/big", true), "/home/big");
    check(cfapi::CfCreatePlaceholders(userPath, dirs, cfapi::CF_CREATE_FLAG_NONE).Err, "home");
    dirs[0].RelativeFileName = "big";
    check(cfapi::CfCreatePlaceholders(userPath + "/home", dirs, cfapi::CF_CREATE_FLAG_NONE).Err, "big");
    for (size_t i = 0; failed.empty() && i < files; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      check(record("/home/big/" + name, "/home/big/" + name, false), name);
      cfapi::CfPlaceholderCreateInfo e;
      e.RelativeFileName = name;
      // The service's size and time, as the sync that made it gave it.
      if (auto st = srv.Stat("/home/big/" + name, sub)) {
        e.FsMetadata.FileSize = static_cast<int64_t>(st->size);
        e.FsMetadata.BasicInfo.LastWriteTime = cfapi::Time(
            std::chrono::duration_cast<cfapi::Time::duration>(std::chrono::nanoseconds(st->modified_ns)));
      }
      std::string id = "/home/big/" + name;
      e.FileIdentity.assign(id.begin(), id.end());
      e.Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
      leaves.push_back(std::move(e));
    }
    check(cfapi::CfCreatePlaceholders(userPath + "/home/big", leaves, cfapi::CF_CREATE_FLAG_NONE).Err, "files");
    (*db)->Close();
    if (!failed.empty()) {
      std::fprintf(stderr, "cannot make the local tree: %s\n", failed.c_str());
      return 1;
    }
  }

  auto& lines = acc.lines;
  auto counted = std::make_shared<Counted>();
  user::Options opt;
  opt.components.NewHydration = [](hydration::Deps) { return std::make_shared<LocalTree>(); };
  opt.components.NewExecutor = [counted](decision::Opts o) {
    return std::make_shared<CountingExecutor>(counted, o.DecisionQueue);
  };
  auto noPool = [](const contextx::Context&, syncx::WaitGroup&, logx::Logger, std::shared_ptr<decision::Handle>,
                   std::shared_ptr<decision::WorkQueue>, std::string) {};
  opt.components.NewDecisionWorker = noPool;
  opt.components.NewUploadWorker = noPool;
  opt.components.NewHydrationWorker = [](const contextx::Context&, syncx::WaitGroup&, logx::Logger,
                                         std::shared_ptr<hydration::Handle>, std::shared_ptr<decision::PathQueue>,
                                         std::shared_ptr<userdb::DB>, std::string, syncx::Clock*) {};
  Session session;
  if (auto err = session.Start(acc, opt)) {
    std::fprintf(stderr, "session: %s\n", err.Text().c_str());
    return 1;
  }
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n%s", what, lines->All().c_str());
    return 1;
  };
  if (!WaitFor([&] { return lines->Has("\tInitial sync done\t"); }, 300s)) return fail("no initial sync");
  // Whatever the initial sync decided is handled before the move.
  size_t before = 0;
  for (;;) {
    std::this_thread::sleep_for(1s);
    std::lock_guard<std::mutex> l(counted->mu);
    if (counted->decisions.size() == before) break;
    before = counted->decisions.size();
  }

  srv.ClearRequests();
  const auto t0 = Clock::now();
  const std::string mv = "mv '" + userPath + "/home/big' '" + userPath + "/home/moved'";
  if (std::system(mv.c_str()) != 0) return fail("mv failed");
  if (!WaitFor([&] { return srv.Stat("/home/moved", sub).has_value(); }, 120s)) return fail("never moved");
  const auto moved = Clock::now() - t0;
  // Long enough for discovery's batches (2 s in the queue, 2 s open) and
  // the engine's checks that follow.
  std::this_thread::sleep_for(8s);
  size_t changes = 0, uploads = 0, moves = 0;
  for (auto& q : srv.Requests()) {
    if (q.method == "GET" || q.method == "HEAD") continue;
    ++changes;
    moves += q.method == "PATCH";
    uploads += q.method == "POST" || q.method == "PUT";
  }
  // Decisions about the moved tree (the baseline's folder is never
  // synchronised here: its items are decided again at every check).
  std::map<std::string, size_t> decisions;
  {
    std::lock_guard<std::mutex> l(counted->mu);
    for (size_t i = before; i < counted->decisions.size(); ++i) {
      const std::string& d = counted->decisions[i];
      auto sp = d.find(' ');
      std::string_view path = std::string_view(d).substr(sp + 1);
      if (path.starts_with("/home/big") || path.starts_with("/home/moved")) ++decisions[d.substr(0, sp)];
    }
  }
  std::string decided;
  for (auto& [flag, n] : decisions) decided += " " + flag + " " + std::to_string(n);
  if (decided.empty()) decided = " none";
  session.Stop();

  // Baseline: the move request alone.
  auto client = api::New([&](const contextx::Context&, bool) -> errx::Result<config::Token> { return acc.token; });
  const auto b0 = Clock::now();
  if (auto err = client->MoveRenameTo(contextx::Background(), "/home/plain", "", "plain-moved")) {
    std::fprintf(stderr, "baseline move: %s\n", err.Text().c_str());
    return 1;
  }
  const auto plain = Clock::now() - b0;

  std::printf("mv of a folder of %zu placeholders\n", files);
  std::printf("  session: on the service after %.1f ms; requests that changed something: %zu (moves %zu, uploads %zu);"
              " decisions about the moved tree:%s\n",
              Ms(moved), changes, moves, uploads, decided.c_str());
  std::printf("  baseline (one move request): %.1f ms\n", Ms(plain));
  std::printf("  ratio session/baseline: %.1fx (target: one move request, no uploads)\n", Ms(moved) / Ms(plain));
  return changes == 1 && moves == 1 && uploads == 0 ? 0 : 2;
}

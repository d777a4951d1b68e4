// Discovery's own pieces, shared by its files (discover.cpp: the tasks and
// the event handling; walk.cpp: walks of the local tree).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "user/discover/discover.h"
#include "x/windowsx/dirlist/dirlist.h"
#include "x/windowsx/sys/sys.h"
#include "x/syncx/chan.h"
#include "x/syncx/select.h"
#include "x/syncx/waiter.h"

namespace discover {

using WallTime = dbtools::WallTime;

// An item on disk as discovery sees it: links, devices, pipes and sockets
// are Other (never followed, never recorded: reading one could leave the
// account's folder or block).
struct diskItem {
  enum Kind { Absent, Dir, File, Other };
  Kind kind = Absent;
  uint64_t size = 0;
  WallTime mtime{};
};
diskItem FromEntry(const windowsx::DirEntry& e);
errx::Result<diskItem> StatItem(const std::string& osPath);

// Whether path is dir or lies below it ("/a/bc" is not below "/a"). Works
// for RPaths and OS paths alike.
bool Within(std::string_view path, std::string_view dir);

// Holds discovery for the rename handling. Applying an event and reading a
// folder are activities; a pause waits for the activities under way and
// keeps new ones from starting until it ends. Activities never nest.
class gate {
 public:
  // Waits while paused; the context's error if it ends first.
  errx::Error Enter(const contextx::Context& ctx);
  void Leave();
  errx::Error Pause(const contextx::Context& ctx);
  void Start();

 private:
  template <class Pred>
  struct when;
  std::mutex mu_;
  syncx::WaiterList waiters_;
  int pauses_ = 0;
  int active_ = 0;
};

// One activity, for a scope.
class activity {
 public:
  explicit activity(gate& g) : g_(g) {}
  errx::Error Enter(const contextx::Context& ctx) {
    errx::Error err = g_.Enter(ctx);
    entered_ = !err;
    return err;
  }
  ~activity() {
    if (entered_) g_.Leave();
  }

 private:
  gate& g_;
  bool entered_ = false;
};

// A watcher event in the event queue, keyed "OP|path".
struct eventItem {
  std::string key;
  windowsx::FSEvent ev;
  const std::string& Key() const { return key; }
  const windowsx::FSEvent& Value() const { return ev; }
};
using EventQueue = queuex::Queue<eventItem>;

// One folder's result in a walk.
struct objectResponse {
  std::string rPath;
  errx::Error err;
  std::vector<std::string> rPathToWalk;
};

class handle final : public Handle, public std::enable_shared_from_this<handle> {
 public:
  handle(const contextx::Context& ctx, Opts opts, std::unique_ptr<windowsx::Watcher> watcher);

  errx::Error Walk(const contextx::Context& ctx, const std::string& relativePath) override;
  errx::Error Pause(const contextx::Context& ctx) override;
  errx::Error Start(const contextx::Context& ctx) override;
  size_t Pending() override { return eventQueue_->Len() + inBatch_.load(); }

  // Starts the tasks; the supervisor counts itself in wg.
  void Run(syncx::WaitGroup& wg);

 private:
  // What an event leaves to do once applied: a folder to walk, a path to
  // hand to the check-changes queue.
  struct outcome {
    bool walk = false;
    std::string check;
  };

  void readWatcher();
  void runEventLoop();
  void eventLoop();
  void handleFsEvent(const windowsx::FSEvent& first);
  void handleEvent(const windowsx::FSEvent& e);
  std::optional<diskItem> statForEvent(const std::string& rPath, const std::string& osPath, const char* failure,
                                       outcome& o);
  outcome handleCreate(const std::string& rPath, const std::string& osPath);
  outcome handleWrite(const std::string& rPath, const std::string& osPath);
  outcome handleRemove(const std::string& rPath, const std::string& osPath, bool rename);
  void rescanLoop();
  void supervise();

  objectResponse walk(const contextx::Context& ctx, const std::string& rPath);
  errx::Error ensureMarkedInSync(bool dir, const std::string& rPath, const std::string& osPath);

  bool renaming(std::string_view rPath) const { return opts_.Renaming && opts_.Renaming(rPath); }
  void queueCheck(const std::string& rPath);
  void queueHydrationCheck(const std::string& rPath);
  errx::Error createRecord(const std::string& rPath, const diskItem& d);
  logx::Field user() const { return logx::Str("user", opts_.Sub); }

  const contextx::Context ctx_;
  const Opts opts_;
  const logx::Logger& l_;
  syncx::Clock& clock_;
  std::unique_ptr<windowsx::Watcher> watcher_;
  contextx::Context queueCtx_;
  contextx::CancelFunc cancelQueue_;
  std::unique_ptr<EventQueue> eventQueue_;
  gate gate_;
  // A walk of the whole tree is due (the watcher lost changes).
  syncx::Chan<char> rescan_{1};
  syncx::WaitGroup tasks_;  // reader, event loop, rescanner
  std::atomic<size_t> inBatch_{0};
};

}  // namespace discover

#include "remotefs/remotefs.h"

#include "x/httpx/httpx.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <source_location>
#include <sstream>
#include <unordered_map>

#include "x/syncx/chan.h"
#include "x/sysx/sysx.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace remotefs {

namespace {

// A reader/writer lock that is not tied to a thread: the cache takes it for
// writing on the account's thread at start and its task releases it. A
// waiting writer keeps new readers out.
class RWLock {
 public:
  void Lock() {
    std::unique_lock<std::mutex> l(mu_);
    ++writersWaiting_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void Unlock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void RLock() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void RUnlock() {
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      wake = --readers_ == 0;
    }
    if (wake) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

struct objectResponse {
  std::string path;
  std::shared_ptr<const api::Folder> folder;
  errx::Error err;
};

std::string Clean(std::string_view p) {
  // Paths here are built from safe names; only doubled or trailing
  // separators need folding.
  std::string out;
  out.reserve(p.size() + 1);
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = "/";
  return out;
}

std::string Join(std::string_view dir, std::string_view name) {
  return Clean(std::string(dir) + "/" + std::string(name));
}

std::string_view Dir(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string_view Base(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

size_t Depth(std::string_view p) {
  size_t n = 0;
  for (char c : p) n += c == '/';
  return p == "/" ? 0 : n;
}

}  // namespace

std::chrono::nanoseconds PollDelay(int failures) {
  constexpr std::chrono::seconds period{1};
  if (failures <= kFastFailedChecks) return period;
  const int doublings = failures - kFastFailedChecks;
  if (doublings > 5) return kMaxOfflinePoll;  // 2^5 s is past the cap already
  return std::min<std::chrono::nanoseconds>(period * (int64_t{1} << doublings), kMaxOfflinePoll);
}

namespace {

class remoteFS : public Handle, public std::enable_shared_from_this<remoteFS> {
 public:
  remoteFS(const contextx::Context& ctx, syncx::WaitGroup& wg, std::shared_ptr<api::Handle> a,
           CheckQueue* q, logx::Logger log, StatusCallback status, std::string sub,
           std::string userPath, Options opt)
      : ctx_(ctx), wg_(wg), api_(std::move(a)), queue_(q), log_(std::move(log)),
        status_(std::move(status)), sub_(std::move(sub)), userPath_(std::move(userPath)),
        clock_(opt.clock ? *opt.clock : syncx::RealClock()), afterCheck_(std::move(opt.afterCheck)),
        queueCapacity_(opt.queueCapacity), maxFolders_(opt.maxFoldersPerCheck) {}

  void Start() {
    loadCache();
    lck_.Lock();
    locked_ = true;
    log_.Info("Starting remote fs", {logx::Str("user", sub_)});
    syncx::Go(wg_, [self = shared_from_this()] { self->task(); });
  }

  errx::Result<vantry::fsync::RemoteItems> GetChildren(std::string_view path) override {
    lck_.RLock();
    struct Release {
      RWLock& l;
      ~Release() { l.RUnlock(); }
    } release{lck_};
    log_.Debug("Getting remote children", {logx::Str("relative_path", path), logx::Str("user", sub_)});
    if (!root_) return errx::Error::New("Item " + std::string(path) + " not found");
    vantry::fsync::RemoteItems out;
    cacheObject* node = FindNode(root_, path);
    if (!node || !node->Folder) return out;
    out.reserve(node->Folder->Children.size());
    for (const auto& c : node->Folder->Children) {
      vantry::fsync::RemoteItem ri;
      ri.RelativePath = Join(path, c.GetLocalName());
      ri.Etag = c.Etag.value_or("");
      ri.Dir = c.Type != api::kFile;
      if (log_.Enabled(logx::Level::Debug))
        log_.Debug("Remote children",
                   {logx::Str("relative_path", path), logx::Str("user", sub_), logx::Bool("dir", ri.Dir),
                    logx::Str("etag", ri.Etag), logx::Str("child_relative_path", ri.RelativePath)});
      out.push_back(std::move(ri));
    }
    return out;
  }

  errx::Result<api::FolderChild> GetChild(std::string_view path) override {
    lck_.RLock();
    struct Release {
      RWLock& l;
      ~Release() { l.RUnlock(); }
    } release{lck_};
    cacheObject* parent = FindNode(root_, Dir(path));
    if (!parent) return errx::Error::New("Parent of " + std::string(path) + " not found");
    std::string_view name = Base(path);
    if (parent->Folder) {
      for (const auto& c : parent->Folder->Children) {
        if (c.GetLocalName() == name) return c;
      }
    }
    return errx::Error::New("Item " + std::string(path) + " not found");
  }

  bool IsOnline() override { return online_.load(); }

 private:
  void lock() {
    if (!locked_) {
      lck_.Lock();
      locked_ = true;
    }
  }
  void unlock() {
    if (locked_) {
      locked_ = false;
      lck_.Unlock();
    }
  }

  void task() {
    for (;;) {
      try {
        loop();
        break;
      } catch (const std::exception& e) {
        log_.Error("Remote fs crashed! Restarting", {logx::Str("user", sub_), logx::Str("error", e.what())});
      } catch (...) {
        log_.Error("Remote fs crashed! Restarting", {logx::Str("user", sub_)});
      }
    }
  }

  void loop() {
    const syncx::Duration period = std::chrono::seconds(1);
    auto next = clock_.Now() + period;
    for (;;) {
      auto wait = next - clock_.Now();
      if (ctx_.IsDone()) return stop();
      if (wait > syncx::Duration::zero()) {
        syncx::Timer t(clock_, wait);
        if (syncx::Select(syncx::OnEvent(ctx_.Done()), syncx::OnEvent(t.C())) == 0) return stop();
      }
      const auto started = clock_.Now();
      next += period;
      if (next <= started) next = started + period;

      lock();
      auto res = checkCache();
      if (res.ok) {
        if (res.tree != root_) pushChanged(res.changed);
        root_ = std::move(res.tree);
        online_ = true;
        unlock();
        if (failedChecks_ > kFastFailedChecks) {
          log_.Info("Remote service answers again",
                    {logx::Str("user", sub_), logx::Int("failed_checks", failedChecks_)});
        }
        failedChecks_ = 0;
        // The next outage is logged at once.
        errorLog_.Reset();
      } else {
        online_ = false;
        // Only a service that answers nothing is polled less often: one
        // that drops a request now and then keeps the one-second period,
        // or a long check on a flaky line would wait ever longer.
        if (res.answered) {
          failedChecks_ = 0;
        } else if (!ctx_.IsDone()) {
          ++failedChecks_;
          // From the check's start, as the ticker counts: time that passed
          // during the check is not waited again.
          next = std::max(next, started + PollDelay(failedChecks_));
        }
      }
      if (afterCheck_) afterCheck_(res.ok);
    }
  }

  // An error of a failed check: at Error at most once an hour per message
  // and path, the others at Debug.
  void logCheckError(std::string_view msg, const std::string& path, const errx::Error& err,
                     std::source_location loc = std::source_location::current()) {
    uint64_t held = 0;
    if (!errorLog_.Allow(std::string(msg) + '\n' + path, &held)) {
      log_.Log(logx::Level::Debug, msg, {logx::Str("user", sub_), logx::Str("relative_path", path), logx::Err(err)},
               loc);
      return;
    }
    if (held == 0) {
      log_.Log(logx::Level::Error, msg, {logx::Str("user", sub_), logx::Str("relative_path", path), logx::Err(err)},
               loc);
    } else {
      log_.Log(logx::Level::Error, msg,
               {logx::Str("user", sub_), logx::Str("relative_path", path), logx::Err(err),
                logx::Uint("failures_since", held)},
               loc);
    }
  }

  void stop() {
    unlock();
    log_.Info("Stopping remote fs", {logx::Str("user", sub_)});
    saveCache();
  }

  void pushChanged(const std::vector<std::string>& changed) {
    if (!queue_) return;
    auto [qctx, cancel] = contextx::WithCancel(ctx_);
    for (const auto& p : changed) {
      if (auto err = queue_->Add(qctx, tools::StringQueueItem{p})) {
        log_.Debug("Error adding to check changes queue",
                   {logx::Str("user", sub_), logx::Str("relative_path", p), logx::Err(err)});
      }
    }
    cancel();
  }

  struct CheckResult {
    std::vector<std::string> changed;
    Tree tree;
    bool ok = true;
    // Some listing came back: the service is there, even if the check failed.
    bool answered = false;
  };

  CheckResult checkCache() {
    log_.Debug("Building remote fs cache");
    auto requests = std::make_shared<syncx::Chan<std::string>>(queueCapacity_);
    auto answers = std::make_shared<syncx::Chan<objectResponse>>(queueCapacity_);
    auto [dctx, dcancel] = contextx::WithCancel(ctx_);
    syncx::WaitGroup dispatcher;
    // Stops the dispatcher on every way out, an exception included.
    struct StopDispatcher {
      contextx::CancelFunc& cancel;
      syncx::WaitGroup& wg;
      ~StopDispatcher() {
        cancel();
        wg.Wait();
      }
    } stopDispatcher{dcancel, dispatcher};
    {
      auto self = shared_from_this();
      syncx::Go(dispatcher, [self, dctx = dctx, requests, answers] {
        self->spawnFetchWorker(dctx, requests, answers);
      });
    }
    // Requests that did not fit the request queue yet. This task is the only
    // reader of the answers, so it never waits for room in the request
    // queue: fetches waiting for room in the answer queue would never make
    // any (one folder of more sub-folders than both queues hold).
    std::deque<std::string> pending{"/"};
    uint64_t requestCount = 1, treatedCount = 0;
    // The folders with an identifier met in this check, with their path.
    std::unordered_map<std::string, std::string> seenIDs;
    CheckResult res;
    while (treatedCount < requestCount) {
      while (!pending.empty() && requests->TrySendRef(pending.front()) == syncx::Chan<std::string>::kSent)
        pending.pop_front();
      std::optional<objectResponse> a;
      int fired = pending.empty()
                      ? syncx::Select(syncx::Recv(*answers, a), syncx::OnEvent(ctx_.Done()))
                      : syncx::Select(syncx::Recv(*answers, a), syncx::OnEvent(ctx_.Done()),
                                      syncx::Send(*requests, pending.front()));
      if (fired == 2) {
        pending.pop_front();
        continue;
      }
      if (fired == 1 || !a) {
        res.ok = false;
        break;
      }
      ++treatedCount;
      if (a->err) {
        // A proxy that wants credentials is reported once where its answer
        // comes in, not at every check.
        if (!ctx_.IsDone() && !api::IsFileNotFound(a->err) && !a->err.Is(httpx::ErrProxyAuth()) &&
            a->err.Text().find("no such host") == std::string::npos)
          logCheckError("Error fetching item", a->path, a->err);
        res.ok = false;
        break;
      }
      res.answered = true;
      auto changed = checkUpdate(a->path, a->folder, res.tree, pending, requestCount, seenIDs);
      if (!changed) {
        if (ctx_.IsDone()) {
          log_.Debug("Error checking update",
                     {logx::Str("user", sub_), logx::Str("relative_path", a->path), logx::Err(changed.error())});
        } else {
          logCheckError("Error checking update", a->path, changed.error());
        }
        res.ok = false;
        break;
      }
      if (*changed) {
        AddChangedPath(res.changed, a->path);
        if (status_) status_(treatedCount, requestCount);
      }
    }
    dcancel();
    if (res.ok) {
      log_.Debug("Remote fs cache updated successfully, unlocking");
      if (!res.tree) res.tree = root_;
    }
    dispatcher.Wait();
    log_.Debug("Remote fs cache check done");
    return res;
  }

  // Drops the entries whose local name may not become a file name.
  std::shared_ptr<const api::Folder> safeFolder(const std::string& path,
                                                std::shared_ptr<const api::Folder> f) {
    bool clean = true;
    for (const auto& c : f->Children) clean &= IsSafeName(c.GetLocalName());
    if (clean) return f;
    auto copy = std::make_shared<api::Folder>(*f);
    auto& kids = copy->Children;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](const api::FolderChild& c) {
                                if (IsSafeName(c.GetLocalName())) return false;
                                log_.Warn("Skipping remote entry with an unsafe name",
                                          {logx::Str("user", sub_), logx::Str("relative_path", path),
                                           logx::Str("name", c.Name)});
                                return true;
                              }),
               kids.end());
    return copy;
  }

  errx::Result<bool> checkUpdate(const std::string& path, std::shared_ptr<const api::Folder> f, Tree& tree,
                                 std::deque<std::string>& requests, uint64_t& requestCount,
                                 std::unordered_map<std::string, std::string>& seenIDs) {
    cacheObject* node = FindNode(root_, path);
    const bool update = !node || !node->Folder ||
                        node->Folder->SyncLastModified.UnixMilli() < f->SyncLastModified.UnixMilli();
    if (!update) return false;
    f = safeFolder(path, std::move(f));
    const bool changed = !node || !node->Folder || node->Folder->IsChanged(*f);
    if (!tree) tree = DeepCopy(root_);
    cacheObject* target;
    if (path == "/") {
      if (!tree) tree = std::make_shared<cacheObject>();
      tree->Folder = f;
      target = tree.get();
    } else {
      cacheObject* parent = FindNode(tree, Dir(path));
      if (!parent) return errx::Error::New("Error fetching parent");
      auto& child = parent->Children[std::string(Base(path))];
      if (!child) child = std::make_shared<cacheObject>();
      child->Folder = f;
      target = child.get();
    }
    // Keep a node only for what is still a folder here.
    std::set<std::string, std::less<>> folders;
    for (const auto& c : f->Children) {
      if (c.Type != api::kFile) folders.insert(c.GetLocalName());
    }
    for (auto it = target->Children.begin(); it != target->Children.end();) {
      if (folders.count(it->first))
        ++it;
      else
        it = target->Children.erase(it);
    }
    const bool tooDeep = Depth(path) + 1 > kMaxDepth;
    for (const auto& c : f->Children) {
      if (c.Type == api::kFile) continue;
      if (tooDeep) {
        log_.Warn("Skipping folder nested too deep",
                  {logx::Str("user", sub_), logx::Str("relative_path", path), logx::Str("name", c.Name)});
        continue;
      }
      std::string sub = Join(path, c.GetLocalName());
      // A listing met again (a folder that holds its own ancestor) or a
      // tree too large would keep the check going without end.
      if (c.ID) {
        auto [seen, fresh] = seenIDs.try_emplace(*c.ID, sub);
        if (!fresh) {
          return errx::Error::New("folder " + path + " lists " + c.Name + " (id " + *c.ID +
                                  "), which this check met already at " + seen->second);
        }
      }
      if (requestCount >= maxFolders_) {
        return errx::Error::New("folder " + path + " takes the check past " + std::to_string(maxFolders_) +
                                " folders");
      }
      requests.push_back(std::move(sub));
      ++requestCount;
    }
    return changed;
  }

  // One fetch: a path with its own cancellation.
  struct fetchJob {
    std::string path;
    contextx::Context ctx;
    contextx::CancelFunc cancel;
  };

  // Hands each requested path to a fetch task once one of the 80 slots is
  // free. Fetch tasks are started as needed (at most one per slot) and serve
  // further paths until the dispatcher ends, so a large check does not start
  // a thread per folder.
  void spawnFetchWorker(const contextx::Context& dctx, std::shared_ptr<syncx::Chan<std::string>> requests,
                        std::shared_ptr<syncx::Chan<objectResponse>> answers) {
    auto slots = std::make_shared<syncx::Chan<char>>(maxGetMetadataRoutine);
    for (size_t i = 0; i < maxGetMetadataRoutine; ++i) slots->TrySend(0);
    auto running = std::make_shared<syncx::Map<std::string, contextx::CancelFunc>>();
    auto jobs = std::make_shared<syncx::Chan<fetchJob>>(maxGetMetadataRoutine);
    // Fetch tasks that finished a fetch and wait for the next path; a task
    // counts itself before it frees its slot, so a free slot always finds
    // either a waiting task here or room for a new one.
    auto idle = std::make_shared<std::atomic<size_t>>(0);
    size_t workers = 0;
    for (;;) {
      auto path = requests->Recv(dctx);
      if (!path) break;
      if (!slots->Recv(dctx)) break;
      auto [fctx, fcancel] = contextx::WithTimeout(dctx, kFetchTimeLimit, clock_);
      running->Store(*path, fcancel);
      if (idle->load() > 0) {
        --*idle;
      } else if (workers < maxGetMetadataRoutine) {
        ++workers;
        syncx::Go(wg_, [api = api_, dctx, jobs, idle, running, slots, answers] {
          fetchLoop(*api, dctx, *jobs, *idle, *running, *slots, *answers);
        });
      }
      // Never blocks: a job exists only for a taken slot.
      jobs->TrySend(fetchJob{std::move(*path), fctx, fcancel});
    }
    running->Range([](const std::string&, const contextx::CancelFunc& cancel) {
      cancel();
      return true;
    });
  }

  static void fetchLoop(api::Handle& api, const contextx::Context& dctx, syncx::Chan<fetchJob>& jobs,
                        std::atomic<size_t>& idle, syncx::Map<std::string, contextx::CancelFunc>& running,
                        syncx::Chan<char>& slots, syncx::Chan<objectResponse>& answers) {
    for (;;) {
      auto job = jobs.Recv(dctx);
      if (!job) {
        // The dispatcher ended: what is left in the queue is never fetched.
        std::optional<fetchJob> rest;
        while (jobs.TryRecv(rest) && rest) {
          rest->cancel();
          running.Delete(rest->path);
          rest.reset();
        }
        return;
      }
      struct Exit {
        fetchJob& j;
        syncx::Map<std::string, contextx::CancelFunc>& running;
        syncx::Chan<char>& slots;
        std::atomic<size_t>& idle;
        ~Exit() {
          j.cancel();
          running.Delete(j.path);
          ++idle;
          slots.TrySend(0);
        }
      } exit{*job, running, slots, idle};
      objectResponse r{job->path, nullptr, {}};
      try {
        auto m = api.GetMetadata(job->ctx, job->path);
        if (!m) {
          r.err = m.error();
        } else if (auto f = std::dynamic_pointer_cast<const api::Folder>(*m)) {
          r.folder = std::move(f);
        } else {
          r.err = errx::Error::New("Item is not a folder");
        }
      } catch (const std::exception& e) {
        r.err = errx::Error::New(std::string("fetch failed: ") + e.what());
      }
      // Sent unless the check ended: a fetch that ran out of time answers
      // with its error like any failed fetch.
      if (!dctx.IsDone()) answers.Send(dctx, std::move(r));
    }
  }

  std::string savePath() const { return userPath_ + "-cache.json"; }

  void loadCache() {
    std::ifstream in(sysx::Path(savePath()), std::ios::binary);
    if (!in) {
      if (errno == ENOENT)
        log_.Info("No cache file rebuilding-it");
      else
        log_.Error("Error loading cache file",
                   {logx::Str("user", sub_), logx::Str("error", std::strerror(errno))});
      return;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      log_.Error("Error reading cache file, rebuilding-it",
                 {logx::Str("user", sub_), logx::Str("error", "read failed")});
      return;
    }
    auto tree = DecodeCache(ss.str());
    if (!tree) {
      log_.Error("Error reading cache file, rebuilding-it", {logx::Str("user", sub_), logx::Err(tree.error())});
      return;
    }
    root_ = std::move(*tree);
  }

  void saveCache() {
    log_.Info("Saving cache");
    const std::string path = savePath();
    // The file is hidden and system from the last save; Windows refuses to
    // replace such a file whole, so the attributes go first.
    if (auto err = windowsx::ClearFileAttributes(path))
      log_.Error("Error setting cache file as hidden", {logx::Str("user", sub_), logx::Err(err)});
    const std::string doc = EncodeCache(root_);
    auto f = sysx::File::Open(path, sysx::File::ForRead | sysx::File::ForWrite | sysx::File::Create |
                                        sysx::File::Truncate);
    if (!f) {
      log_.Error("Error saving cache file", {logx::Str("user", sub_), logx::Err(f.error())});
      return;
    }
    errx::Error err = f->WriteAll(doc.data(), doc.size());
    if (auto cerr = f->Close(); cerr && !err) err = cerr;
    if (err) {
      log_.Error("Error saving cache file", {logx::Str("user", sub_), logx::Err(err)});
      return;
    }
    if (auto err = windowsx::SetAsSystemFile(path))
      log_.Error("Error setting cache file as hidden", {logx::Str("user", sub_), logx::Err(err)});
  }

  contextx::Context ctx_;
  syncx::WaitGroup& wg_;
  std::shared_ptr<api::Handle> api_;
  CheckQueue* queue_;
  logx::Logger log_;
  StatusCallback status_;
  std::string sub_;
  std::string userPath_;
  syncx::Clock& clock_;
  std::function<void(bool)> afterCheck_;
  const size_t queueCapacity_;
  const size_t maxFolders_;

  logx::Limiter errorLog_{&clock_};
  // Only the cache's task touches it.
  int failedChecks_ = 0;

  RWLock lck_;
  bool locked_ = false;  // only the cache's task (and Start) touch it
  Tree root_;
  std::atomic<bool> online_{false};
};

}  // namespace

std::shared_ptr<Handle> New(const contextx::Context& ctx, syncx::WaitGroup& wg, std::shared_ptr<api::Handle> api,
                            CheckQueue* queue, logx::Logger log, StatusCallback status, std::string sub,
                            std::string userPath, Options opt) {
  auto fs = std::make_shared<remoteFS>(ctx, wg, std::move(api), queue, std::move(log), std::move(status),
                                       std::move(sub), std::move(userPath), std::move(opt));
  fs->Start();
  return fs;
}

}  // namespace remotefs

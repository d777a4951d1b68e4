#include "user/shell/shell.h"

#include <array>
#include <stdexcept>

#include "x/queuex/queue.h"
#include "x/windowsx/shell32/shell32.h"
#include "x/windowsx/sys/sys.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

constexpr syncx::Duration kDelay = 5s;
// Pause before a crashed worker starts again, so that a fault that repeats
// does not spin.
constexpr syncx::Duration kRestartPause = 1s;

struct queueItem {
  bool dir = false;
  std::string fullPath;
  OsUIStatus status = OsUiStatusOk;
  bool transferCompletedOk = false;
  uint64_t transferCompleted = 0;
  bool transferTotalOk = false;
  uint64_t transferTotal = 0;

  const std::string& Key() const { return fullPath; }
  const queueItem& Value() const { return *this; }
};

template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

class handle : public Handle, public std::enable_shared_from_this<handle> {
 public:
  handle(contextx::Context ctx, syncx::WaitGroup& wg, logx::Logger log,
         std::shared_ptr<const PathRules> paths, std::string sub, Options opt)
      : ctx_(std::move(ctx)),
        wg_(wg),
        log_(std::move(log)),
        paths_(std::move(paths)),
        sub_(std::move(sub)),
        clock_(opt.clock ? *opt.clock : syncx::RealClock()),
        coInitialize_(std::move(opt.coInitialize)) {
    auto [qctx, cancel] = contextx::WithCancel(ctx_);
    qctx_ = qctx;
    cancelQueue_ = cancel;
    queue_ = queuex::NewQueue<queueItem>(qctx_, queuex::Options{kDelay, true}, clock_);
  }
  ~handle() override { cancelQueue_(); }

  void Start() {
    auto self = shared_from_this();
    syncx::Go(wg_, [self] { self->worker(); });
  }

  errx::Error UpdateOsUiStatus(std::string_view relativePath, OsUIStatus status,
                               std::optional<uint64_t> completed,
                               std::optional<uint64_t> total) override {
    auto osPath = paths_->RPathToOsPath(relativePath);
    if (!osPath) return osPath.error();
    return UpdateOsUiStatus2(*osPath, status, completed, total);
  }

  errx::Error UpdateOsUiStatus2(std::string_view fullPath, OsUIStatus status,
                                std::optional<uint64_t> completed,
                                std::optional<uint64_t> total) override {
    queueItem it;
    it.fullPath = std::string(fullPath);
    it.status = status;
    if (completed) {
      it.transferCompletedOk = true;
      it.transferCompleted = *completed;
    }
    if (total) {
      it.transferTotalOk = true;
      it.transferTotal = *total;
    }
    return queue_->Add(qctx_, std::move(it));
  }

  errx::Error UpdateDirStatus2(std::string_view fullPath) override {
    queueItem it;
    it.dir = true;
    it.fullPath = std::string(fullPath);
    return queue_->Add(qctx_, std::move(it));
  }

 private:
  void worker() {
    // The thread stays the worker's for its whole life (COM apartment).
    while (!ctx_.IsDone()) {
      try {
        run();
        return;
      } catch (const std::exception& e) {
        log_.Error("Shell worker crashed! Restarting",
                   {logx::Str("user", sub_), logx::Err(errx::Error::New(e.what()))});
      } catch (...) {
        log_.Error("Shell worker! Restarting", {logx::Str("user", sub_)});
      }
      if (contextx::Sleep(ctx_, kRestartPause, clock_)) return;
    }
  }

  void run() {
    errx::Error err = coInitialize_ ? coInitialize_() : windowsx::CoInitializeEx(windowsx::COINIT_APARTMENTTHREADED);
    if (err) throw std::runtime_error(err.Text());
    Defer uninit{[] { windowsx::CoUninitialize(); }};
    for (;;) {
      std::optional<queueItem> it = queue_->Recv(ctx_);
      if (!it) return;
      if (it->dir) {
        if (auto e = shell32::ShChangeNotify(shell32::SHCNE_UPDATEDIR,
                                             shell32::SHCNF_PATH | shell32::SHCNF_FLUSHNOWAIT,
                                             &it->fullPath, nullptr)) {
          log_.Error("Error updating placeholder status",
                     {logx::Str("user", sub_), logx::Str("os_path", it->fullPath), logx::Err(e)});
        }
        continue;
      }
      std::optional<uint64_t> completed, total;
      if (it->transferCompletedOk) completed = it->transferCompleted;
      if (it->transferTotalOk) total = it->transferTotal;
      (void)updateShellStatus(it->fullPath, it->status, completed, total);
    }
  }

  errx::Error updateShellStatus(const std::string& path, OsUIStatus status,
                                std::optional<uint64_t> completed, std::optional<uint64_t> total) {
    if (log_.Enabled(logx::Level::Debug)) {
      logx::Field tc = completed ? logx::Uint("transfer_completed", *completed)
                                 : logx::Json("transfer_completed", "null");
      log_.Debug("Updating shell status", {logx::Str("user", sub_), logx::Str("os_path", path),
                                           logx::Uint("status", status), tc});
    }
    auto item = shell32::SHCreateShellItem2FromParsingName(path);
    if (!item) return item.error();
    Defer releaseItem{[&] {
      if (auto e = item->Release()) log_.Error("Error releasing ShellItem2", {logx::Err(e)});
    }};
    auto store = item->GetPropertyStore(shell32::GPS_READWRITE | shell32::GPS_VOLATILEPROPERTIESONLY);
    if (!store) return store.error();
    Defer releaseStore{[&] {
      if (auto e = store->Release()) log_.Error("Error releasing IPropertyStore", {logx::Err(e)});
    }};
    auto clear = [&](shell32::PropVariant& v) {
      if (auto e = shell32::PropvariantClear(v)) log_.Error("Error clearing Propvariant", {logx::Err(e)});
    };
    if (completed && total) {
      const std::array<uint64_t, 2> counts{*completed, *total};
      auto progress = shell32::InitPropVariantFromUInt64Vector(counts);
      if (!progress) return progress.error();
      Defer clearProgress{[&] { clear(*progress); }};
      if (auto e = store->SetValue(*progress, shell32::pkey_StorageProviderTransferProgress)) return e;
    }
    shell32::PropVariant st;
    st.vt = shell32::VT_UI4;
    st.ulVal = status;
    Defer clearStatus{[&] { clear(st); }};
    if (auto e = store->SetValue(st, shell32::pkey_SyncTransferStatus)) return e;
    if (auto e = store->Commit()) return e;
    return shell32::ShChangeNotify(shell32::SHCNE_UPDATEITEM, shell32::SHCNF_PATH | shell32::SHCNF_FLUSHNOWAIT,
                                   &path, nullptr);
  }

  const contextx::Context ctx_;
  syncx::WaitGroup& wg_;
  const logx::Logger log_;
  const std::shared_ptr<const PathRules> paths_;
  const std::string sub_;
  syncx::Clock& clock_;
  const std::function<errx::Error()> coInitialize_;
  contextx::Context qctx_;
  contextx::CancelFunc cancelQueue_;
  std::unique_ptr<queuex::Queue<queueItem>> queue_;
};

}  // namespace

std::shared_ptr<Handle> New(contextx::Context ctx, syncx::WaitGroup& wg, logx::Logger log,
                            std::shared_ptr<const PathRules> paths, std::string sub, Options opt) {
  auto h = std::make_shared<handle>(std::move(ctx), wg, std::move(log), std::move(paths),
                                    std::move(sub), std::move(opt));
  h->Start();
  return h;
}

}  // namespace shell

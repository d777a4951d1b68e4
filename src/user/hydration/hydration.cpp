// The hydration policy: a placeholder's content follows its pin state, and
// a tree can be asked whether it is entirely on disk.
#include "user/hydration/hydration.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.h"
#include "db/dbtools/dbtools.h"
#include "user/tools/tools.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace hydration {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxWalkers = 40;

class handle final : public Handle {
 public:
  explicit handle(Deps d) : d_(std::move(d)) {}

  bool CheckHydration(const std::string& rp) override {
    if (d_.PathX->InTrash(rp)) return true;
    auto osPath = d_.PathX->RPathToOsPath(rp);
    if (!osPath) {
      warn("Error opening file", rp, osPath.error());
      return false;
    }
    cfapi::CfPlaceholderStandardInfo info;
    cfapi::ByHandleFileInformation fi;
    {
      auto h = cfapi::OpenFileForCfGetPlaceholderInfo(*osPath);
      if (!h) {
        if (!h.error().Is(cfapi::ErrNotExist())) warn("Error opening file", rp, h.error());
        return false;
      }
      auto got = cfapi::GetFileInformationByHandle(*h);
      if (!got) {
        warn("Error getting file info", rp, got.error());
        return false;
      }
      fi = *got;
      auto ph = cfapi::CfGetPlaceholderInfo(*h);
      if (!ph) {
        if (ph.error().Is(cfapi::ErrNotACloudFile())) return true;
        warn("Error getting placeholderinfo", rp, ph.error());
        return false;
      }
      info = std::move(*ph);
    }

    const bool ignored = d_.PathX->IgnoreDecisionActionPath(rp);
    bool done = false;
    if (ignored) {
      done = true;
    } else if (info.PinState == cfapi::CF_PIN_STATE_PINNED) {
      done = hydrate(rp, *osPath, info, fi);
    } else if (info.PinState == cfapi::CF_PIN_STATE_UNPINNED) {
      done = dehydrate(rp, *osPath, info);
    }
    if (!done) return false;

    if (info.InSyncState == cfapi::CF_IN_SYNC_STATE_NOT_IN_SYNC && (ignored || isSynchronisedContent(rp, *osPath))) {
      auto h = cfapi::OpenFileForCfGetPlaceholderInfo(*osPath);
      if (!h) {
        warn("Error opening file for set insync", rp, h.error());
        return false;
      }
      if (auto err = cfapi::CfSetInSyncState(*h, cfapi::CF_IN_SYNC_STATE_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE)) {
        warn("Error setting insync", rp, err);
        return false;
      }
    }
    return true;
  }

  errx::Error IsTreeHydrated(const std::string& rp) override {
    d_.Logger.Debug("Walking", {user(), logx::Str("relative_path", rp)});
    walk w(*this);
    errx::Error err = w.Run(rp);
    if (!err) d_.Logger.Debug("Walking done", {user(), logx::Str("relative_path", rp)});
    return err;
  }

 private:
  logx::Field user() const { return logx::Str("user", d_.Sub); }

  void warn(std::string_view msg, std::string_view rp, const errx::Error& err) const {
    d_.Logger.Warn(msg, {logx::Str("relative_path", rp), user(), logx::Err(err)});
  }

  bool openExclusive(std::string_view rp, const std::string& osPath, cfapi::CfProtectedHandle& h) {
    cfapi::HRESULT hr = cfapi::CfOpenFileWithOplock(
        osPath, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr == cfapi::kHrOk) return true;
    d_.Logger.Warn("Error opening file", {logx::Str("relative_path", rp), user(),
                                          logx::Uint("Hresult", static_cast<uint32_t>(hr))});
    return false;
  }

  bool hydrate(const std::string& rp, const std::string& osPath, const cfapi::CfPlaceholderStandardInfo& info,
               const cfapi::ByHandleFileInformation& fi) {
    if (info.OnDiskDataSize == fi.FileSize) return true;
    cfapi::CfProtectedHandle h;
    if (!openExclusive(rp, osPath, h)) return false;
    // The platform fetches the data through the session's fetch-data
    // callback, on other threads, while this call waits.
    if (auto r = cfapi::CfHydratePlaceholder(h, 0, -1, cfapi::CF_HYDRATE_FLAG_NONE, false); !r) {
      warn("Error hydrating", rp, r.error());
      dropPartialData(rp, h);
      return false;
    }
    h.Close();
    if (auto err = d_.Shell->UpdateOsUiStatus(rp, shell::OsUiStatusOk)) warn("Error setting item metadata", rp, err);
    return true;
  }

  // What did arrive of a failed hydration goes too: a download whose bytes
  // did not match the file's tag leaves its first pieces on disk, and the
  // next attempt would fetch only the rest, unchecked. A pinned file cannot
  // be dehydrated, so its pin is lifted for the while.
  void dropPartialData(const std::string& rp, cfapi::CfProtectedHandle& h) {
    if (auto err = cfapi::CfSetPinState(h, cfapi::CF_PIN_STATE_UNSPECIFIED, cfapi::CF_SET_PIN_FLAG_NONE)) {
      warn("Error dropping the data of a failed hydration", rp, err);
      return;
    }
    if (auto d = cfapi::CfDehydratePlaceholder(h, 0, -1, cfapi::CF_DEHYDRATE_FLAG_NONE, false); !d) {
      warn("Error dropping the data of a failed hydration", rp, d.error());
    }
    if (auto err = cfapi::CfSetPinState(h, cfapi::CF_PIN_STATE_PINNED, cfapi::CF_SET_PIN_FLAG_NONE)) {
      warn("Error pinning again after a failed hydration", rp, err);
    }
  }

  bool dehydrate(const std::string& rp, const std::string& osPath, const cfapi::CfPlaceholderStandardInfo& info) {
    if (info.OnDiskDataSize == 0) return true;
    cfapi::CfProtectedHandle h;
    if (!openExclusive(rp, osPath, h)) return false;
    if (auto r = cfapi::CfDehydratePlaceholder(h, 0, -1, cfapi::CF_DEHYDRATE_FLAG_NONE, false); !r) {
      warn("Error dehhydrating", rp, r.error());
      return false;
    }
    return true;
  }

  // A placeholder that lost its in-sync mark got it back unconditionally
  // here before; now only when its content is the one last synchronised
  // (the mark is what tells a program's unrecorded change apart).
  bool isSynchronisedContent(const std::string& rp, const std::string& osPath) {
    auto rec = d_.DB->GetFileSystemItem(rp);
    if (!rec || rec->Dir) return rec && rec->Dir;
    auto tag = api::FileETag(osPath);
    return tag && *tag == rec->Etag;
  }

  // Whether the file at osPath has all its data on disk.
  errx::Result<bool> fileHydrated(const std::string& osPath) {
    auto h = cfapi::OpenFileForCfGetPlaceholderInfo(osPath);
    if (!h) return h.error();
    auto fi = cfapi::GetFileInformationByHandle(*h);
    if (!fi) return fi.error();
    auto info = cfapi::CfGetPlaceholderInfo(*h);
    if (!info) {
      if (info.error().Is(cfapi::ErrNotACloudFile())) return true;
      return info.error();
    }
    return info->OnDiskDataSize == fi->FileSize;
  }

  // The parallel walk of IsTreeHydrated: folders to examine, up to
  // kMaxWalkers examined at once, stopping at the first error.
  class walk {
   public:
    explicit walk(handle& h) : h_(h) {}

    errx::Error Run(const std::string& rp) {
      std::unique_lock<std::mutex> l(mu_);
      pushLocked(rp);
      cv_.wait(l, [&] { return err_ || (todo_.empty() && running_ == 0); });
      stop_ = true;
      cv_.notify_all();
      l.unlock();
      for (auto& t : threads_) t.join();
      return err_;
    }

   private:
    void pushLocked(std::string rp) {
      todo_.push_back(std::move(rp));
      if (idle_ == 0 && threads_.size() < kMaxWalkers) {
        threads_.emplace_back([this] { worker(); });
      } else {
        cv_.notify_one();
      }
    }

    void worker() {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        ++idle_;
        cv_.wait(l, [&] { return stop_ || !todo_.empty(); });
        --idle_;
        if (stop_) return;
        std::string rp = std::move(todo_.front());
        todo_.pop_front();
        ++running_;
        l.unlock();
        std::vector<std::string> subs;
        errx::Error err = h_.examine(rp, subs);
        l.lock();
        --running_;
        if (err && !err_) err_ = err;
        if (!err_) {
          for (auto& s : subs) pushLocked(std::move(s));
        }
        cv_.notify_all();
      }
    }

    handle& h_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> todo_;
    std::vector<std::thread> threads_;
    size_t running_ = 0, idle_ = 0;
    bool stop_ = false;
    errx::Error err_;
  };

  // One folder (or file) of the walk; its subfolders go to subs.
  errx::Error examine(const std::string& rp, std::vector<std::string>& subs) {
    d_.Logger.Debug("Walking", {user(), logx::Str("relative_path", rp)});
    auto osPath = d_.PathX->RPathToOsPath(rp);
    if (!osPath) return osPath.error();
    std::error_code ec;
    auto st = fs::status(*osPath, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? errx::Error{} : errx::Error::New(ec.message());
    if (!fs::is_directory(st)) {
      auto ok = fileHydrated(*osPath);
      if (!ok) return ok.error();
      return *ok ? errx::Error{} : ErrTreeNotFullyHydrated();
    }
    d_.Logger.Debug("Finding children of folder", {user(), logx::Str("relative_path", rp), logx::Str("os_path", *osPath)});
    std::vector<std::pair<std::string, std::string>> entries;  // name, path
    fs::directory_iterator it(*osPath, ec), end;
    if (ec) return ec == std::errc::no_such_file_or_directory ? errx::Error{} : errx::Error::New(ec.message());
    for (; !ec && it != end; it.increment(ec)) {
      entries.emplace_back(it->path().filename().string(), it->path().string());
    }
    if (ec) return errx::Error::New("list " + *osPath + ": " + ec.message());
    d_.Logger.Debug("Checking fs items are still valid", {user(), logx::Str("relative_path", rp)});
    std::vector<std::pair<std::string, bool>> kept;  // entry rpath, folder
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      const std::string erp = tools::JoinRPath(rp, e->first);
      auto est = fs::status(e->second, ec);
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
          d_.Logger.Error("Error stating file", {user(), logx::Str("relative_path", erp),
                                                 logx::Err(errx::Error::New(ec.message()))});
        }
        continue;
      }
      kept.emplace_back(erp, fs::is_directory(est));
    }
    for (auto& [erp, dir] : kept) {
      if (dir) {
        subs.push_back(erp);
        continue;
      }
      auto osp = d_.PathX->RPathToOsPath(erp);
      if (!osp) return osp.error();
      auto ok = fileHydrated(*osp);
      if (!ok) return ok.error();
      if (!*ok) return ErrTreeNotFullyHydrated();
    }
    return {};
  }

  Deps d_;
};

}  // namespace

std::shared_ptr<Handle> New(Deps deps) { return std::make_shared<handle>(std::move(deps)); }

}  // namespace hydration

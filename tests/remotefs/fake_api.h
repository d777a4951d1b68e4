// An in-memory files API for the remote tree cache's tests: folders by path,
// with per-path failures and a call log.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "api/api.h"

namespace remotefs::testing {

struct Entry {
  Entry(std::string n, bool d, std::string e = "", std::optional<std::string> i = std::nullopt, int64_t m = 0)
      : name(std::move(n)), dir(d), etag(std::move(e)), id(std::move(i)), modifiedMs(m) {}
  std::string name;
  bool dir = false;
  std::string etag;
  std::optional<std::string> id;
  int64_t modifiedMs = 0;
};

class FakeAPI : public api::Handle {
 public:
  // Sets (or replaces) a folder's listing with the given sync time.
  void Put(const std::string& path, std::vector<Entry> children, int64_t syncMs) {
    auto f = std::make_shared<api::Folder>();
    f->Name = path;
    f->Type = "folder";
    f->SyncLastModified = api::Time::FromUnixNanos(syncMs * 1000000);
    for (auto& e : children) {
      api::FolderChild c;
      c.Name = e.name;
      c.Type = e.dir ? "folder" : "file";
      if (!e.dir) {
        c.Etag = e.etag;
        c.Size = e.etag.size();
      }
      c.ID = e.id;
      c.ModifiedAt = api::Time::FromUnixNanos(e.modifiedMs * 1000000);
      f->Children.push_back(c);
    }
    std::lock_guard<std::mutex> l(mu_);
    files_.erase(path);
    folders_[path] = f;
  }
  void PutFile(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    folders_.erase(path);
    files_.insert(path);
  }
  void Fail(const std::string& path, errx::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (err)
      fail_[path] = err;
    else
      fail_.erase(path);
  }
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[path];
  }
  int TotalCalls() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (auto& [k, v] : calls_) n += v;
    return n;
  }
  void ResetCalls() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }
  // While set, every fetch but "/" waits until `target` fetches are in
  // flight together (or a real-time guard passes); maxInFlight records the peak.
  void HoldUntil(int target) {
    std::lock_guard<std::mutex> l(mu_);
    holdTarget_ = target;
  }
  int MaxInFlight() {
    std::lock_guard<std::mutex> l(mu_);
    return maxInFlight_;
  }
  // While set, a fetch of `path` answers only when its context ends, with
  // the context's error (a stalled answer).
  void Hang(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    hang_ = path;
  }
  // Waits until a fetch of the hanging path has started (real-time guard).
  bool WaitHanging() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return hanging_ > 0; });
  }

  errx::Result<std::shared_ptr<api::IFileSystemItem>> GetMetadata(const contextx::Context& ctx,
                                                                 std::string_view p) override {
    std::string path(p);
    std::unique_lock<std::mutex> l(mu_);
    ++calls_[path];
    if (!hang_.empty() && path == hang_) {
      ++hanging_;
      cv_.notify_all();
      l.unlock();
      ctx.Done().Wait();
      return ctx.Err();
    }
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    if (holdTarget_ > 0 && path != "/") {
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_ || inFlight_ >= holdTarget_; });
      released_ = true;
      cv_.notify_all();
    }
    --inFlight_;
    if (auto it = fail_.find(path); it != fail_.end()) return it->second;
    if (files_.count(path)) {
      auto f = std::make_shared<api::FileSystemItem>();
      f->Type = "file";
      return std::shared_ptr<api::IFileSystemItem>(f);
    }
    auto it = folders_.find(path);
    if (it == folders_.end()) return api::ErrFileNotFound();
    // A copy, as a fresh answer would be.
    return std::shared_ptr<api::IFileSystemItem>(std::make_shared<api::Folder>(*it->second));
  }
  errx::Result<std::unique_ptr<api::ReadCloser>> DownloadFile(const contextx::Context&, std::string_view, int64_t,
                                                              int64_t) override {
    return errx::Error::New("not in this fake");
  }
  errx::Result<std::string> UploadFile(const contextx::Context&, std::string_view, api::File&,
                                       api::ProgressCallback) override {
    return errx::Error::New("not in this fake");
  }
  errx::Error CreateDirectory(const contextx::Context&, std::string_view) override {
    return errx::Error::New("not in this fake");
  }
  errx::Error MoveRenameTo(const contextx::Context&, std::string_view, std::string_view, std::string_view) override {
    return errx::Error::New("not in this fake");
  }
  errx::Error DeleteItem(const contextx::Context&, std::string_view) override {
    return errx::Error::New("not in this fake");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<api::Folder>> folders_;
  std::set<std::string> files_;
  std::map<std::string, errx::Error> fail_;
  std::map<std::string, int> calls_;
  int inFlight_ = 0, maxInFlight_ = 0, holdTarget_ = 0, hanging_ = 0;
  std::string hang_;
  bool released_ = false;
};

}  // namespace remotefs::testing

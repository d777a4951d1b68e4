// Shared pieces of the account-synchronisation tests: log lines with waits,
// an account of the reference service with its token source, a folder on a
// file system the cloud-files stand-in works on, and small file helpers.
#pragma once

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "remotefs/remotefs.h"
#include "testserver/jwt.h"
#include "testserver/testserver.h"
#include "tools/testserver/shared.h"
#include "user/testing.h"
#include "user/tools/tools.h"
#include "x/logx/logx.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/standin.h"

namespace usertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline testserver::Server* Srv() { return testserver::Shared(); }

// Log lines, with waits on them.
class Lines : public logx::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Lines whose message is msg and that contain every one of `with`.
  size_t Count(std::string_view msg, std::initializer_list<std::string_view> with = {}) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& s : lines_) n += Matches(s, msg, with);
    return n;
  }
  // Waits up to `d` for a line with msg (and `with`).
  bool WaitFor(std::string_view msg, std::initializer_list<std::string_view> with = {},
               std::chrono::milliseconds d = 60s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] {
      for (auto& s : lines_) {
        if (Matches(s, msg, with)) return true;
      }
      return false;
    });
  }
  // Index of the first such line, or -1.
  long First(std::string_view msg, std::initializer_list<std::string_view> with = {}) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (Matches(lines_[i], msg, with)) return static_cast<long>(i);
    }
    return -1;
  }
  // Waits up to `d` for any new line.
  void WaitChange(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    size_t n = lines_.size();
    cv_.wait_for(l, d, [&] { return lines_.size() != n; });
  }
  // Lines at Error level.
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (auto& s : lines_) {
      if (s.find("\tERROR\t") != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  static bool Matches(const std::string& s, std::string_view msg, std::initializer_list<std::string_view> with) {
    if (s.find("\t" + std::string(msg) + "\t") == std::string::npos) return false;
    for (auto w : with) {
      if (s.find(w) == std::string::npos) return false;
    }
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string RPField(std::string_view p) { return "\"relative_path\":\"" + std::string(p) + "\""; }

inline logx::Logger DebugLogger(std::shared_ptr<Lines> lines) {
  logx::Config cfg;
  cfg.level = logx::Level::Debug;
  cfg.sinks = {std::move(lines)};
  return logx::Logger(cfg);
}

// A fresh account of the shared service (its tree starts with the three
// top-level folders only).
inline std::string NewServiceAccount(const std::string& tag) {
  static std::atomic<int> n{0};
  return Srv()->AddUser(tag + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.com");
}

inline api::TokenSource TokensFor(const std::string& sub) {
  return [sub](const contextx::Context&, bool) -> errx::Result<config::Token> {
    config::Token t;
    t.AccessToken = Srv()->IssueTokens(sub).access_token;
    t.TokenType = "Bearer";
    t.Domain = Srv()->Domain();
    return t;
  };
}

// A fresh folder named after the running test where the stand-in works,
// canonical so that the platform's paths match ours; empty with `why` set
// when there is none.
inline std::string StandinDir(std::string* why) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(t->test_suite_name()) + "." + t->name();
  for (auto& c : name) {
    if (c == '/') c = '_';
  }
  std::string dir = StandinDir(name, why);
  return dir.empty() ? dir : fs::canonical(dir).string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Pseudo-random bytes, different for each seed.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline std::string MD5(const std::string& s) { return testserver::HexMd5(s); }

// The placeholder state of an item, or an error.
inline errx::Result<cfapi::CfPlaceholderStandardInfo> PlaceholderInfo(const std::string& path) {
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(path);
  if (!h) return h.error();
  return cfapi::CfGetPlaceholderInfo(*h);
}

// Hydrates the whole placeholder as a program's open would.
inline errx::Error Hydrate(const std::string& path, int64_t offset = 0, int64_t length = -1) {
  cfapi::CfProtectedHandle h;
  cfapi::HRESULT hr =
      cfapi::CfOpenFileWithOplock(path, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
  if (hr != cfapi::kHrOk) return cfapi::CfOpenFileWithOplockHResultToError(hr);
  return cfapi::CfHydratePlaceholder(h, offset, length, cfapi::CF_HYDRATE_FLAG_NONE, false).error();
}

// Waits (real time, bounded) until pred holds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The remote tree cache as the engine's remote listing.
class RemoteListing final : public vantry::fsync::RemoteFS {
 public:
  explicit RemoteListing(std::shared_ptr<remotefs::Handle> rfs) : rfs_(std::move(rfs)) {}
  vantry::fsync::Error GetChildren(const std::string& relativePath, vantry::fsync::RemoteItems& out) override {
    auto items = rfs_->GetChildren(relativePath);
    if (!items) return tools::ToEngineError(items.error());
    for (auto& it : *items) out.push_back(std::move(it));
    return {};
  }

 private:
  std::shared_ptr<remotefs::Handle> rfs_;
};

}  // namespace usertest

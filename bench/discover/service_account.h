// What the session benchmarks share: a throwaway home, the reference
// service over TLS, one signed-in account, and the session's log lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/testhome.h"
#include "config/users.h"
#include "testserver/testserver.h"
#include "user/user.h"
#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/cred/credentials.h"

namespace benchsession {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Log lines, searched by text.
class Lines : public logx::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    all_.append(line);
    all_.push_back('\n');
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    return all_.find(text) != std::string::npos;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The service and one account on it, its token saved as sign-in saves it.
struct ServiceAccount {
  TempHome home;
  std::unique_ptr<testserver::Server> srv;
  std::string sub;
  config::Token token;
  std::shared_ptr<config::UsersDB> users;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  logx::Logger log;

  ~ServiceAccount() {
    if (const char* path = std::getenv("VANTRY_BENCH_LOG")) std::ofstream(path) << lines->All();
  }

  // The account's folder.
  std::string UserPath() const { return home.data() + "/" + sub; }

  // False (with the reason printed) when this machine cannot run it.
  bool Start(const std::string& email) {
    std::string why;
    if (!cfapi::standin::Supported(home.path(), &why)) {
      std::fprintf(stderr, "%s cannot hold placeholders: %s\n", home.path().c_str(), why.c_str());
      return false;
    }
    setenv("VANTRY_REGISTRY_HIVE", (home.path() + "/registry.json").c_str(), 1);
    auto started = testserver::Server::Start();
    if (!started) {
      std::fprintf(stderr, "service: %s\n", started.error().Text().c_str());
      return false;
    }
    srv = std::move(*started);
    setenv("VANTRY_CA_BUNDLE", srv->CaCertPath().c_str(), 1);
    sub = srv->AddUser(email);
    auto t = srv->IssueTokens(sub);
    token.AccessToken = t.access_token;
    token.RefreshToken = t.refresh_token;
    token.TokenType = "Bearer";
    token.Expiry = std::chrono::time_point_cast<dbtools::WallTime::duration>(std::chrono::system_clock::now() +
                                                                             std::chrono::seconds(t.expires_in));
    token.Domain = srv->Domain();
    token.Email = email;
    users = config::NewUsersDB(windowsx::NewMemoryStore());
    if (auto saved = users->SaveToken(token); !saved) {
      std::fprintf(stderr, "token: %s\n", saved.error().Text().c_str());
      return false;
    }
    logx::Config cfg;
    // VANTRY_BENCH_LOG=<file>: every line at Debug, written there at the end.
    cfg.level = std::getenv("VANTRY_BENCH_LOG") ? logx::Level::Debug : logx::Level::Info;
    cfg.sinks = {lines};
    log = logx::Logger(cfg);
    return true;
  }
};

// A running session, stopped (and waited for) when this goes.
class Session {
 public:
  Session() { std::tie(ctx_, cancel_) = contextx::WithCancel(contextx::Background()); }
  ~Session() { Stop(); }
  errx::Error Start(ServiceAccount& a, user::Options opt) {
    started_ = true;
    return user::New(ctx_, wg_, a.log, a.sub, a.users, [] { return false; }, nullptr, std::move(opt));
  }
  void Stop() {
    if (!started_) return;
    cancel_();
    wg_.Wait();
    started_ = false;
  }

 private:
  contextx::Context ctx_;
  contextx::CancelFunc cancel_;
  syncx::WaitGroup wg_;
  bool started_ = false;
};

}  // namespace benchsession

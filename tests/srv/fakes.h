// Doubles shared by the service core's tests: an account store in memory,
// a recording session starter, and waits on logs and the notify queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "config/users.h"
#include "srv/notify/notify.h"
#include "srv/users/users.h"
#include "x/contextx/context.h"
#include "x/logx/logx.h"
#include "x/syncx/sync.h"

namespace srvtest {

inline config::User MakeUser(int i) {
  config::User u;
  char sub[40];
  std::snprintf(sub, sizeof sub, "00000000-0000-4000-8000-%012d", i);
  u.Sub = sub;
  u.Token.AccessToken = "token-" + std::to_string(i);
  u.Token.Email = "user" + std::to_string(i) + "@example.com";
  u.Token.Domain = "example.com";
  return u;
}

// Accounts in memory, in insertion order.
class FakeUsersDB : public config::UsersDB {
 public:
  errx::Result<std::vector<config::User>> GetUsers() override {
    std::lock_guard<std::mutex> l(mu);
    if (failGetUsers) return errx::Error::New("vault unreadable");
    return users;
  }
  errx::Result<config::User> GetUser(const std::string& sub) override {
    std::lock_guard<std::mutex> l(mu);
    for (auto& u : users) {
      if (u.Sub == sub) return u;
    }
    return errx::Error::New("Element not found.");
  }
  errx::Result<config::User> SaveToken(const config::Token& t) override {
    std::lock_guard<std::mutex> l(mu);
    auto sub = config::SubjectFromJWT(t.AccessToken);
    if (!sub) return sub.error();
    for (auto& u : users) {
      if (u.Sub == *sub) {
        u.Token = t;
        return u;
      }
    }
    users.push_back(config::User{*sub, t});
    return users.back();
  }
  errx::Error DeleteUser(const std::string& sub) override {
    std::lock_guard<std::mutex> l(mu);
    ++deletes;
    if (failDelete) return errx::Error::New("Access is denied.");
    for (auto it = users.begin(); it != users.end(); ++it) {
      if (it->Sub == sub) {
        users.erase(it);
        return {};
      }
    }
    return errx::Error::New("Element not found.");
  }
  void Add(const config::User& u) {
    std::lock_guard<std::mutex> l(mu);
    users.push_back(u);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return users.size();
  }

  std::mutex mu;
  std::vector<config::User> users;
  bool failGetUsers = false;
  bool failDelete = false;
  int deletes = 0;
};

// Records every start; each started session runs one task until its
// context is cancelled, then lingers `stopDelay` before it ends (a session
// closes its stores on the way out).
class FakeSessions {
 public:
  struct Start {
    std::string sub;
    contextx::Context ctx;
  };

  users::SessionStarter Starter() {
    return [this](const contextx::Context& ctx, syncx::WaitGroup& wg, const logx::Logger&,
                  const std::string& sub, std::shared_ptr<config::UsersDB>,
                  std::function<bool()> pinned, notify::QueuePtr) -> errx::Error {
      std::lock_guard<std::mutex> l(mu);
      order.push_back("start " + sub);
      if (throwNext) {
        throwNext = false;
        throw std::runtime_error("session blew up");
      }
      if (auto it = failFor.find(sub); it != failFor.end() && it->second > 0) {
        --it->second;
        return errx::Error::New("Error opening database");
      }
      if (running[sub] > 0) overlapped = true;
      starts.push_back(Start{sub, ctx});
      lastPinned = pinned ? pinned() : false;
      pinnedFn = pinned;
      ++running[sub];
      auto delay = stopDelay;
      syncx::Go(wg, [this, ctx, sub, delay] {
        ctx.Done().Wait();
        std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> l2(mu);
        --running[sub];
        order.push_back("ended " + sub);
      });
      return {};
    };
  }

  size_t Starts() {
    std::lock_guard<std::mutex> l(mu);
    return starts.size();
  }
  Start At(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return starts.at(i);
  }
  int Running() {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& [s, c] : running) n += c;
    return n;
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> l(mu);
    return order;
  }
  void Note(std::string what) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back(std::move(what));
  }

  std::mutex mu;
  std::vector<Start> starts;
  std::map<std::string, int> running;
  std::map<std::string, int> failFor;  // sub -> failures to come
  std::vector<std::string> order;
  bool throwNext = false;
  bool overlapped = false;
  bool lastPinned = false;
  std::function<bool()> pinnedFn;
  std::chrono::milliseconds stopDelay{0};
};

// Waits (real time, generous) until pred holds.
template <class F>
bool Eventually(F pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The next event, or a failure after a generous wait.
inline notify::Item NextEvent(notify::Queue& q) {
  auto [ctx, cancel] = contextx::WithTimeout(contextx::Background(), std::chrono::seconds(20));
  auto it = q.Recv(ctx);
  cancel();
  if (!it) {
    ADD_FAILURE() << "no event within 20 s";
    return notify::Item{"<none>", notify::NoUser{}};
  }
  return *it;
}

struct TestLog {
  std::shared_ptr<logx::MemorySink> sink = std::make_shared<logx::MemorySink>();
  logx::Logger logger{logx::Config{logx::Level::Debug, false, {sink}}};
  bool Has(std::string_view m) const { return sink->HasMessage(m); }
  bool WaitFor(std::string_view m) const {
    return Eventually([&] { return sink->HasMessage(m); });
  }
  // The line whose message is m, or empty.
  std::string Line(std::string_view m) const {
    for (const auto& l : sink->Lines()) {
      if (l.find(std::string("\t") + std::string(m) + "\t") != std::string::npos) return l;
    }
    return {};
  }
};

}  // namespace srvtest

#pragma once

#include <mutex>

#include "config/config.h"

namespace proxytest {

// Settings kept in memory.
class MemoryConfig : public config::ConfigDB {
 public:
  bool GetForceHomeFileLocalStorage() override { return true; }
  errx::Error SetForceHomeFileLocalStorage(bool) override { return {}; }
  bool GetStartAtLogin() override { return false; }
  errx::Error SetStartAtLogin(bool) override { return {}; }
  config::ProxySettings GetProxy() override {
    std::lock_guard<std::mutex> l(mu_);
    return proxy_;
  }
  errx::Error SetProxy(const config::ProxySettings& p) override {
    auto c = config::CheckProxySettings(p);
    if (!c) return c.error();
    std::lock_guard<std::mutex> l(mu_);
    proxy_ = *c;
    return {};
  }

 private:
  std::mutex mu_;
  config::ProxySettings proxy_;
};

}  // namespace proxytest

// An HTTP client for unit tests: every request is answered from a function,
// with the body held in memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "x/httpx/httpx.h"

namespace httpx::testing {

struct CannedAnswer {
  long status = 200;
  std::string body;
  bool declareLength = true;  // send a Content-Length
  // Called before each read with the number of body bytes read so far.
  std::function<void(size_t)> beforeRead;
};

class CannedClient : public Client {
 public:
  explicit CannedClient(std::function<CannedAnswer(const Request&)> answer) : answer_(std::move(answer)) {}
  CannedClient(long status, std::string body) {
    CannedAnswer a;
    a.status = status;
    a.body = std::move(body);
    answer_ = [a](const Request&) { return a; };
  }

  errx::Result<std::unique_ptr<Response>> Do(const contextx::Context&, const Request& req) override {
    return std::unique_ptr<Response>(std::make_unique<Answer>(answer_(req)));
  }

 private:
  class Answer : public Response {
   public:
    explicit Answer(CannedAnswer a) : a_(std::move(a)) {}
    long Status() const override { return a_.status; }
    std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
    const Headers& AllHeaders() const override { return headers_; }
    std::optional<uint64_t> ContentLength() const override {
      if (!a_.declareLength) return std::nullopt;
      return a_.body.size();
    }
    errx::Result<size_t> Read(char* buf, size_t n) override {
      if (a_.beforeRead) a_.beforeRead(pos_);
      size_t k = std::min(n, a_.body.size() - pos_);
      std::memcpy(buf, a_.body.data() + pos_, k);
      pos_ += k;
      return k;
    }
    void LimitTime(syncx::Duration) override {}
    void Close() override {}

   private:
    CannedAnswer a_;
    size_t pos_ = 0;
    Headers headers_;
  };
  std::function<CannedAnswer(const Request&)> answer_;
};

}  // namespace httpx::testing

#include "clt/clt.h"

namespace clt {
namespace {

class handler final : public Handler {
 public:
  explicit handler(std::shared_ptr<windowsx::PipeConn> c) : c_(std::move(c)) {}
  errx::Result<size_t> Read(void* buf, size_t n) override { return c_->Read(buf, n); }
  errx::Result<size_t> Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  errx::Error Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  errx::Error SetDeadline(syncx::TimePoint t) override { return c_->SetDeadline(t); }
  errx::Error SetReadDeadline(syncx::TimePoint t) override { return c_->SetReadDeadline(t); }
  errx::Error SetWriteDeadline(syncx::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<windowsx::PipeConn> c_;
};

}  // namespace

std::shared_ptr<Handler> New(std::shared_ptr<windowsx::PipeConn> conn) {
  return std::make_shared<handler>(std::move(conn));
}

errx::Result<std::shared_ptr<Handler>> Connect() {
  auto c = windowsx::Connect();
  if (!c) return c.error();
  return New(std::move(*c));
}

}  // namespace clt

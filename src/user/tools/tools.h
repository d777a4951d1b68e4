// Small helpers shared by the account session's components.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "fsync/definitions.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/syncx/chan.h"
#include "x/syncx/select.h"

namespace tools {

// A text that is its own key and value; every queue of relative paths uses it.
struct StringQueueItem {
  std::string s;
  const std::string& Key() const { return s; }
  const std::string& Value() const { return s; }
};

// "/"-path joining of a folder and one name: "/" and "a" give "/a".
inline std::string JoinRPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The folder of an RPath ("/a/b" -> "/a", "/a" -> "/", "/" -> "/").
inline std::string_view ParentRPath(std::string_view rpath) {
  size_t i = rpath.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return rpath.substr(0, i);
}

// The last element of an RPath ("/a/b" -> "b", "/" -> "").
inline std::string_view BaseRPath(std::string_view rpath) {
  size_t i = rpath.rfind('/');
  return i == std::string_view::npos ? rpath : rpath.substr(i + 1);
}

// Errors across the engine: ours travel as the engine error's cause and come
// back intact, so a cancellation is still recognised by identity.
inline vantry::fsync::Error ToEngineError(const errx::Error& e) {
  if (!e) return {};
  return vantry::fsync::Error(e.Text(), e);
}
inline errx::Error FromEngineError(const vantry::fsync::Error& e) {
  if (!e) return {};
  if (const auto* cause = std::any_cast<errx::Error>(&e.Cause())) return *cause;
  return errx::Error::New(e.Message());
}

// A context as the engine sees it.
class ContextCanceller final : public vantry::fsync::Canceller {
 public:
  explicit ContextCanceller(contextx::Context ctx) : ctx_(std::move(ctx)) {}
  vantry::fsync::Error Err() const override { return ToEngineError(ctx_.Err()); }
  const contextx::Context& Context() const { return ctx_; }

 private:
  contextx::Context ctx_;
};

// Whether the error is a context's cancellation or expired deadline.
inline bool IsContextError(const errx::Error& e) {
  return e.Is(contextx::Canceled()) || e.Is(contextx::DeadlineExceeded());
}

}  // namespace tools

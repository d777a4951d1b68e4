// Error values: a null Error is success. Errors form a chain (Wrap) so a
// caller can test for a sentinel by identity anywhere along it (Is), while the
// text stays what a person reads.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errx {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // Wraps `cause`: the text becomes "msg: <cause text>"; Is() still finds the cause.
  static Error Wrap(const Error& cause, std::string_view msg);
  // Same as Wrap but keeps the text as given (for errors that must read exactly).
  static Error WithCause(const Error& cause, std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // Identity test along the cause chain. A null sentinel matches only success.
  bool Is(const Error& sentinel) const;
  // Same identity (not text): two New("x") are different errors.
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  // Error whose text equals `text` (for errors the system compares by text).
  bool HasText(std::string_view text) const { return node_ && Text() == text; }
  Error Cause() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline const Error kOk{};

// Result<T>: a value or an error (std::expected is unavailable to our tooling).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) { assert(std::get<1>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; a null Error when the result holds a value.
  Error error() const { return ok() ? Error{} : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errx

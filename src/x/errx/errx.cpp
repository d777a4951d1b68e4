/*
 * Errors are immutable text nodes shared by pointer. Wrapping links a new node to the cause's
 * node, so Is can walk the chain and compare node identity; the text is never compared.
 */
#include "x/errx/errx.h"

namespace errx {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& cause, std::string_view msg) {
  // Wrapping success yields a new error with no cause whose text is just msg, without a ": "
  // suffix.
  if (!cause) return New(std::string(msg));
  std::string t;
  t.reserve(msg.size() + 2 + cause.Text().size());
  t.append(msg).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(t), cause.node_}));
}

Error Error::WithCause(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  for (auto n = node_; n; n = n->cause) {
    if (n == sentinel.node_) return true;
  }
  return false;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error{}; }

}  // namespace errx

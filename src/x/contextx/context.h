// Cancellation contexts: a tree of cancellations with deadlines. A Context is
// a cheap handle; cancelling a node cancels its whole subtree.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"
#include "x/syncx/event.h"

namespace contextx {

// The two sentinel errors (compared by identity with errx::Error::Is).
const errx::Error& Canceled();          // "context canceled"
const errx::Error& DeadlineExceeded();  // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never done.
  Context();

  // Set once the context is cancelled or its deadline passed.
  const syncx::Event& Done() const;
  // Null while live; Canceled() or DeadlineExceeded() once done.
  errx::Error Err() const;
  bool IsDone() const { return Done().IsSet(); }
  std::optional<syncx::TimePoint> Deadline() const;

  struct Node;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, syncx::TimePoint,
                                                     syncx::Clock&);
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

inline Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, syncx::TimePoint deadline,
                                            syncx::Clock& clock = syncx::RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, syncx::Duration d,
                                           syncx::Clock& clock = syncx::RealClock());

// Waits d on clock; returns the context's error if it ends first.
errx::Error Sleep(const Context& ctx, syncx::Duration d, syncx::Clock& clock = syncx::RealClock());

// A group of cancellable children of one context, cancelled together. Used
// by a single owning task; it has no lock.
class ContextGroup {
 public:
  virtual ~ContextGroup() = default;
  virtual Context WithCancel() = 0;
  virtual void Cancel() = 0;
};

std::unique_ptr<ContextGroup> NewContextGroup(const Context& parent);

}  // namespace contextx

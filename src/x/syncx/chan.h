// Chan<T>: a bounded, closeable FIFO between tasks (capacity >= 1), usable in
// Select through Recv(ch, out) and Send(ch, v).
#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "x/errx/errx.h"
#include "x/syncx/select.h"
#include "x/syncx/waiter.h"

namespace syncx {

// The error of a send on a closed channel.
const errx::Error& ErrClosed();

template <class T>
class Chan {
 public:
  enum SendResult { kSent, kFull, kClosed };

  explicit Chan(size_t capacity = 1) : cap_(capacity) { assert(capacity >= 1); }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return cap_; }
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

  // Non-blocking send; moves from v only when sent.
  SendResult TrySendRef(T& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return kClosed;
    if (q_.size() >= cap_) return kFull;
    q_.push_back(std::move(v));
    recvw_.WakeOne();
    return kSent;
  }
  SendResult TrySend(T v) { return TrySendRef(v); }

  // Non-blocking receive. Returns true when `out` was filled, or when the
  // channel is closed and drained (then `out` is empty).
  bool TryRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(mu_);
    if (!q_.empty()) {
      out.emplace(std::move(q_.front()));
      q_.pop_front();
      sendw_.WakeOne();
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // Blocking send: returns ErrClosed() if the channel is or gets closed.
  errx::Error Send(T v) {
    bool closed = false;
    Select(syncx::Send(*this, v, &closed));
    return closed ? ErrClosed() : errx::Error{};
  }
  // Blocking send that gives up when ctx is done (ctx: anything with Done()
  // returning an Event and Err()).
  template <class Ctx>
  errx::Error Send(const Ctx& ctx, T v) {
    bool closed = false;
    int i = Select(syncx::Send(*this, v, &closed), OnEvent(ctx.Done()));
    if (i == 1) return ctx.Err();
    return closed ? ErrClosed() : errx::Error{};
  }
  // Blocking receive: empty once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    Select(syncx::Recv(*this, out));
    return out;
  }
  // Blocking receive that gives up when ctx is done (then empty, and *err is
  // set to the context's error if err is given).
  template <class Ctx>
  std::optional<T> Recv(const Ctx& ctx, errx::Error* err = nullptr) {
    std::optional<T> out;
    if (Select(syncx::Recv(*this, out), OnEvent(ctx.Done())) == 1) {
      if (err) *err = ctx.Err();
      return std::nullopt;
    }
    return out;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    recvw_.WakeAll();
    sendw_.WakeAll();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Select plumbing. A leaving waiter hands on a wake-up it did not use.
  void AddRecvWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    recvw_.Add(w);
  }
  void RemoveRecvWaiter(Waiter* w, bool) {
    std::lock_guard<std::mutex> l(mu_);
    recvw_.Remove(w);
    if (!q_.empty() || closed_) recvw_.WakeOne();
  }
  void AddSendWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    sendw_.Add(w);
  }
  void RemoveSendWaiter(Waiter* w, bool) {
    std::lock_guard<std::mutex> l(mu_);
    sendw_.Remove(w);
    if (q_.size() < cap_ || closed_) sendw_.WakeOne();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  WaiterList recvw_, sendw_;
};

}  // namespace syncx

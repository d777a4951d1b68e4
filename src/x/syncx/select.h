// Wait for whichever comes first. A case is any object with
//   bool Try();                  // performs the operation if it can, now
//   void Register(Waiter*);      // be woken when Try might succeed
//   void Unregister(Waiter*, bool used);  // used: this case fired
// Cases are tried in the order given, so an earlier case wins a tie.
#pragma once

#include <optional>
#include <utility>

#include "x/syncx/event.h"
#include "x/syncx/waiter.h"

namespace syncx {

namespace detail {
template <class... Cs>
int TryAll(Cs&... cs) {
  int idx = 0, fired = -1;
  ((fired < 0 && cs.Try() ? (fired = idx, 0) : 0, ++idx), ...);
  return fired;
}
template <class... Cs>
void UnregisterAll(Waiter* w, int fired, Cs&... cs) {
  int idx = 0;
  ((cs.Unregister(w, idx == fired), ++idx), ...);
}
}  // namespace detail

// Blocks until one case fires; returns its index (0-based).
template <class... Cs>
int Select(Cs&&... cs) {
  int fired = detail::TryAll(cs...);
  if (fired >= 0) return fired;
  Waiter w;
  for (;;) {
    (cs.Register(&w), ...);
    fired = detail::TryAll(cs...);
    if (fired < 0) {
      w.Wait();
      fired = detail::TryAll(cs...);
    }
    detail::UnregisterAll(&w, fired, cs...);
    if (fired >= 0) return fired;
  }
}

// Returns the index of a case that fires now, or -1 without blocking.
template <class... Cs>
int TrySelect(Cs&&... cs) {
  return detail::TryAll(cs...);
}

// Case: an event is (or becomes) set.
class OnEvent {
 public:
  explicit OnEvent(const Event& e) : e_(e) {}
  bool Try() { return e_.IsSet(); }
  void Register(Waiter* w) { e_.AddWaiter(w); }
  void Unregister(Waiter* w, bool) { e_.RemoveWaiter(w); }

 private:
  const Event& e_;
};

// Case: receive from any source with TryRecv/AddRecvWaiter/RemoveRecvWaiter
// (Chan, a work queue's hand-out end). `out` is empty when the source is
// closed and drained.
template <class Src, class T>
class RecvCase {
 public:
  RecvCase(Src& src, std::optional<T>& out) : src_(src), out_(out) {}
  bool Try() { return src_.TryRecv(out_); }
  void Register(Waiter* w) { src_.AddRecvWaiter(w); }
  void Unregister(Waiter* w, bool used) { src_.RemoveRecvWaiter(w, used); }

 private:
  Src& src_;
  std::optional<T>& out_;
};
template <class Src, class T>
RecvCase<Src, T> Recv(Src& src, std::optional<T>& out) {
  return RecvCase<Src, T>(src, out);
}

// Case: send `v` into a Chan. The value is moved only if the send happens;
// on a closed channel the case fires and `*closed` is set.
template <class Ch, class T>
class SendCase {
 public:
  SendCase(Ch& ch, T& v, bool* closed) : ch_(ch), v_(v), closed_(closed) {}
  bool Try() {
    auto r = ch_.TrySendRef(v_);
    if (r == Ch::kClosed && closed_) *closed_ = true;
    return r != Ch::kFull;
  }
  void Register(Waiter* w) { ch_.AddSendWaiter(w); }
  void Unregister(Waiter* w, bool used) { ch_.RemoveSendWaiter(w, used); }

 private:
  Ch& ch_;
  T& v_;
  bool* closed_;
};
template <class Ch, class T>
SendCase<Ch, T> Send(Ch& ch, T& v, bool* closed = nullptr) {
  return SendCase<Ch, T>(ch, v, closed);
}

}  // namespace syncx

#include "srv/notify/notify.h"

namespace notify {

bool IsProgress(const Item& it) {
  const auto* s = std::get_if<SyncStatus>(&it.Payload);
  return s && (s->Flag == SyncStatusBuildingCache || s->Flag == SyncStatusCheckingChanges ||
               s->Flag == SyncStatusRemainingItems);
}

std::string Describe(const Item& it) {
  struct V {
    std::string operator()(const SyncStatus& s) const {
      return "SyncStatus{" + std::to_string(s.Flag) + " " + std::to_string(s.Current) + "/" +
             std::to_string(s.Total) + "}";
    }
    std::string operator()(const UserStatus& u) const {
      return std::string("UserStatus{add=") + (u.Add ? "true" : "false") +
             " new=" + (u.New ? "true" : "false") + " " + u.Email + " " + u.Domain +
             (u.Error ? " error=" + *u.Error : "") + "}";
    }
    std::string operator()(const PleaseReAuthenticate& p) const {
      return "PleaseReAuthenticate{" + p.Domain + "}";
    }
    std::string operator()(const UserReauthenticated&) const { return "UserReauthenticated"; }
    std::string operator()(const NoUser&) const { return "NoUser"; }
    std::string operator()(const ShowMainWindow&) const { return "ShowMainWindow"; }
    std::string operator()(const SyncError& e) const { return "SyncError{" + e.Text + "}"; }
  };
  std::string out = std::visit(V{}, it.Payload);
  if (!it.Sub.empty()) out += "@" + it.Sub;
  return out;
}

void Queue::SetObserver(std::function<void(const Item&)> f) {
  auto p = f ? std::make_shared<const std::function<void(const Item&)>>(std::move(f)) : nullptr;
  std::lock_guard<std::mutex> l(obsMu_);
  observer_ = std::move(p);
}

void Queue::observe(const Item& it) {
  std::shared_ptr<const std::function<void(const Item&)>> f;
  {
    std::lock_guard<std::mutex> l(obsMu_);
    f = observer_;
  }
  if (f) (*f)(it);
}

bool Queue::Send(Item it) {
  observe(it);
  if (IsProgress(it)) return ch_.TrySendRef(it) == syncx::Chan<Item>::kSent;
  return !ch_.Send(std::move(it));
}

bool Queue::Send(const contextx::Context& ctx, Item it) {
  observe(it);
  if (IsProgress(it)) return ch_.TrySendRef(it) == syncx::Chan<Item>::kSent;
  return !ch_.Send(ctx, std::move(it));
}

}  // namespace notify

// Events from the service side to the user interface, and the one bounded
// queue that carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "x/contextx/context.h"
#include "x/syncx/chan.h"

namespace notify {

enum SyncStatusFlag : int {
  SyncStatusUnknown = 0,
  SyncStatusBuildingCache = 1,
  SyncStatusMigratingDB = 2,
  SyncStatusCheckingChanges = 3,
  SyncStatusRemainingItems = 4,
};

// Progress of one account.
struct SyncStatus {
  SyncStatusFlag Flag = SyncStatusUnknown;
  int64_t Current = 0;
  int64_t Total = 0;
  bool operator==(const SyncStatus&) const = default;
};

// An account was added (Add) or removed.
struct UserStatus {
  bool Add = false;
  bool New = false;
  std::string Email;
  std::string Domain;
  std::optional<std::string> Error;
  bool operator==(const UserStatus&) const = default;
};

// The service refused to refresh the account's token: sign in again.
struct PleaseReAuthenticate {
  std::string Domain;
  bool operator==(const PleaseReAuthenticate&) const = default;
};

// A sign-in arrived for an account whose session already runs.
struct UserReauthenticated {
  int Value = 0;
  bool operator==(const UserReauthenticated&) const = default;
};

// Start-up found no stored account.
struct NoUser {
  bool operator==(const NoUser&) const = default;
};

// A second start asked for the main window.
struct ShowMainWindow {
  bool operator==(const ShowMainWindow&) const = default;
};

// An account's session stopped on an error the user must act on (its
// folder went missing, for example).
struct SyncError {
  std::string Text;
  bool operator==(const SyncError&) const = default;
};

using Payload = std::variant<SyncStatus, UserStatus, PleaseReAuthenticate, UserReauthenticated,
                             NoUser, ShowMainWindow, SyncError>;

struct Item {
  std::string Sub;  // the account's subject; empty for global events
  notify::Payload Payload;
  bool operator==(const Item&) const = default;
};

// Progress events (building cache, checking changes, remaining items) may be
// dropped; every other event must reach the interface.
bool IsProgress(const Item& it);

// A short text for logs and test failures, e.g. "SyncStatus{1 3/10}".
std::string Describe(const Item& it);

// The user-interface event queue: bounded; a progress event is dropped when
// it is full, every other event waits for room.
class Queue {
 public:
  static constexpr size_t kCapacity = 1000;

  explicit Queue(size_t capacity = kCapacity) : ch_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the event was dropped (a progress event on a full queue) or
  // the queue is closed.
  bool Send(Item it);
  // As Send, but a waiting send gives up when ctx is done (false).
  bool Send(const contextx::Context& ctx, Item it);

  // Sees every event as it is sent, also a dropped one (the command-line
  // companion's status reads the latest progress from it). Runs on the
  // sender's thread; it must not block.
  void SetObserver(std::function<void(const Item&)> f);

  // The next event; empty once the queue is closed and drained.
  std::optional<Item> Recv() { return ch_.Recv(); }
  // Empty also when ctx is done first.
  std::optional<Item> Recv(const contextx::Context& ctx) { return ch_.Recv(ctx); }

  // The channel itself, for a Select over several sources.
  syncx::Chan<Item>& Chan() { return ch_; }
  size_t Len() const { return ch_.Len(); }
  size_t Capacity() const { return ch_.Capacity(); }
  void Close() { ch_.Close(); }

 private:
  void observe(const Item& it);

  syncx::Chan<Item> ch_;
  std::mutex obsMu_;
  std::shared_ptr<const std::function<void(const Item&)>> observer_;
};

using QueuePtr = std::shared_ptr<Queue>;

}  // namespace notify

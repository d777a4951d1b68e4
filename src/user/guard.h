// The deletion guard: the deletions one change check decides on one side
// (local items the service no longer has, service items removed here) are
// held for the user's decision when there are too many of them, so that an
// accidental `rm -r` or a service that suddenly lists far fewer items
// deletes nothing on the other side until the user says so. Not for other
// packages; the session owns one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "fsync/definitions.h"
#include "user/user.h"

namespace user {

struct GuardLimits {
  int64_t minItems = 100;
  int64_t sharePercent = 25;
  int64_t maxItems = 1000;
  static GuardLimits From(const config::Config& c) {
    return {c.DeletionGuardMinItems, c.DeletionGuardSharePercent, c.DeletionGuardMaxItems};
  }
};

// Whether deleting `items` of the account's `synced` items must wait for
// the user.
bool TooManyDeletions(const GuardLimits& l, int64_t items, int64_t synced);

class DeletionGuard {
 public:
  struct Store {
    // The records at and below rp (a missing record counts as one item).
    std::function<int64_t(const std::string& rp)> subtreeSize;
    // The account's synchronised items, the root apart.
    std::function<int64_t()> syncedItems;
    // Whether the store still has a record at rp.
    std::function<bool(const std::string& rp)> recorded;
  };

  DeletionGuard(GuardLimits limits, Store store) : limits_(limits), store_(std::move(store)) {}

  // The decisions the guard looks at.
  static bool IsDeletion(const vantry::fsync::Decision& d) {
    return d.Flag == vantry::fsync::DecisionDeleteLocal || d.Flag == vantry::fsync::DecisionDeleteRemote;
  }

  struct Outcome {
    std::vector<vantry::fsync::Decision> carryOut;  // go to the decision queue now
    // The paths this check held anew, per side (local, remote).
    std::vector<std::string> newlyHeldLocal, newlyHeldRemote;
    bool changed = false;  // what is held changed
  };

  // Sorts the deletions one complete check of the folder `checked` decided
  // (its whole subtree): a deletion at or below one the user applied goes
  // on; one at or below a held one is held with it; the others are held
  // when their side's count is too many. A held deletion below `checked`
  // that the check no longer decided is dropped (undone by hand, say).
  Outcome Check(const std::string& checked, const std::vector<vantry::fsync::Decision>& deletions);

  // What is held now.
  HeldDeletions Held() const;

  // Takes what is held on the sides asked, for the user's choice: with
  // apply their paths are approved, so that deciding them again before
  // they are carried out does not hold them again.
  std::vector<vantry::fsync::Decision> Take(bool local, bool remote, bool approve);

 private:
  struct held {
    vantry::fsync::Decision d;
    int64_t items = 0;
  };
  using Side = std::map<std::string, held>;
  Side& side(const vantry::fsync::Decision& d) {
    return d.Flag == vantry::fsync::DecisionDeleteLocal ? local_ : remote_;
  }
  // The entry of s at or above rp, if any.
  static Side::iterator covering(Side& s, const std::string& rp);

  const GuardLimits limits_;
  const Store store_;
  mutable std::mutex mu_;
  Side local_, remote_;
  std::set<std::string> approved_;
};

// True when rp is at or below dir.
bool PathAtOrUnder(const std::string& rp, const std::string& dir);

}  // namespace user

// The hydration policy's interface: makes a placeholder's local content
// follow its pin state (pinned: downloaded in full; unpinned: released) and
// tells whether a tree is entirely local. The policy itself is the
// hydration component's; the session makes it through a factory of this
// shape (user::Components).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "db/userdb/userdb.h"
#include "user/pathx/pathx.h"
#include "user/shell/shell.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"

namespace hydration {

inline constexpr std::string_view kTreeNotFullyHydrated = "The tree is not fully hydrated";
// One value, compared by identity.
inline const errx::Error& ErrTreeNotFullyHydrated() {
  static const errx::Error e = errx::Error::New(std::string(kTreeNotFullyHydrated));
  return e;
}

class Handle {
 public:
  virtual ~Handle() = default;
  // True when nothing is left to do for the item now, false when it is to be
  // checked again later. Never fails: failures are logged and answered false.
  virtual bool CheckHydration(const std::string& relativePath) = 0;
  // Nothing when every file at or below the path is on disk,
  // ErrTreeNotFullyHydrated() when one is not, or the first failure met.
  virtual errx::Error IsTreeHydrated(const std::string& relativePath) = 0;
};

// What the session gives the policy.
struct Deps {
  logx::Logger Logger;
  std::shared_ptr<shell::Handle> Shell;
  std::shared_ptr<pathx::Handle> PathX;
  std::string Sub;
  std::shared_ptr<userdb::DB> DB;
};

using Factory = std::function<std::shared_ptr<Handle>(Deps deps)>;

// The product's policy.
std::shared_ptr<Handle> New(Deps deps);

}  // namespace hydration

// The product's per-account components as the session makes them. Each
// component sets its entry here when it lands.
#include "user/user.h"

namespace user {

Components DefaultComponents() {
  Components c;
  c.NewDiscover = discover::New;
  c.NewHydration = hydration::New;
  c.NewExecutor = decision::New;
  c.NewDecisionWorker = workers::NewDecisionWorker;
  c.NewHydrationWorker = workers::NewHydrationWorker;
  c.NewUploadWorker = workers::NewUploadWorker;
  return c;
}

}  // namespace user

// Small helpers shared by the account session's components.
#pragma once

#include <string>

namespace tools {

// A text that is its own key and value; every queue of relative paths uses it.
struct StringQueueItem {
  std::string s;
  const std::string& Key() const { return s; }
  const std::string& Value() const { return s; }
};

}  // namespace tools

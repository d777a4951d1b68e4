// The renames an account session is carrying out (rename.cpp), for the
// session's files only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "x/syncx/clock.h"

namespace user {

// An allowed rename is held from its notify-rename until its completion has
// been handled: discovery leaves its source and destination alone. The
// renames the session makes itself (to undo one, or to set a conflict copy
// aside) are held too, so that their own callbacks (the platform may raise
// them) are recognised and left alone.
// An entry whose callback never comes (the rename failed after it was
// allowed) lapses after kHold.
class renameRegistry {
 public:
  static constexpr std::chrono::seconds kHold{60};

  explicit renameRegistry(syncx::Clock& clock) : clock_(clock) {}

  void Begin(const std::string& src, const std::string& dst) { add(src, dst, false); }
  void End(const std::string& src, const std::string& dst) { take(src, dst, false); }
  // Before the session moves dst back to src.
  void BeginUndo(const std::string& dst, const std::string& src) { add(dst, src, true); }
  // Before the session renames from to to itself.
  void BeginOwn(const std::string& from, const std::string& to) { add(from, to, true); }
  // Whether from -> to is one of the session's own renames; Take forgets it.
  bool TakeUndo(const std::string& from, const std::string& to) { return take(from, to, true); }
  bool IsUndo(const std::string& from, const std::string& to);
  // Whether path is, or lies below, the source or destination of a rename
  // under way (an undoing puts the item back where the store has it: it
  // needs no hold).
  bool Covers(std::string_view path);

 private:
  struct entry {
    std::string from, to;
    bool undo;
    syncx::TimePoint until;
  };
  void add(const std::string& from, const std::string& to, bool undo);
  bool take(const std::string& from, const std::string& to, bool undo);
  void prune();  // mu_ held

  syncx::Clock& clock_;
  std::mutex mu_;
  std::vector<entry> entries_;
};

}  // namespace user

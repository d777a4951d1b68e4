// A stand-in for local change discovery in the session's end-to-end tests:
// instead of watching the folder it compares the disk with the item store
// when told to (new and changed entries become uncommitted, missing ones
// await their remote deletion), then asks for a check of the tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "user/discover/discover.h"
#include "user/tools/tools.h"

namespace usertest {

class Scanner : public discover::Handle {
 public:
  explicit Scanner(discover::Opts o) : o_(std::move(o)) {}

  // Holds the store's lock for the whole scan and releases it whether or not the scan failed. A
  // failed Lock means no scan is done.
  errx::Error Walk(const contextx::Context& ctx, const std::string& rp) override {
    if (auto err = o_.Lfs->Lock(ctx)) return err;
    errx::Error err = scan(rp);
    o_.Lfs->Unlock();
    return err;
  }
  errx::Error Pause(const contextx::Context&) override { return {}; }
  errx::Error Start(const contextx::Context&) override { return {}; }

  // What discovery does after the user worked in the folder.
  errx::Error Rescan() {
    // Walks the whole tree first and then queues a check of the root, so the check sees the store
    // already updated.
    if (auto err = Walk(contextx::Background(), "/")) return err;
    return o_.CheckChangesQueue->Add(contextx::Background(), tools::StringQueueItem{"/"});
  }
  // What discovery does when an item's pin state changes.
  errx::Error QueueHydrationCheck(const std::string& rp) {
    return o_.HydrationChecks->Add(contextx::Background(), tools::StringQueueItem{rp});
  }

 private:
  // Mirrors one folder into the store, then recurses into its subfolders. A path the path rules
  // refuse is skipped without error.
  errx::Error scan(const std::string& rp) {
    namespace fs = std::filesystem;
    auto osPath = o_.PathX->RPathToOsPath(rp);
    if (!osPath) return {};
    struct seen {
      bool dir;
      uint64_t size;
      std::chrono::system_clock::time_point mtime;
    };
    std::map<std::string, seen> disk;
    std::error_code ec;
    // Entries are read with symlink_status, so a link is recorded as an entry of its own and never
    // followed. Any listing error ends the loop, and the scan returns it.
    for (fs::directory_iterator it(*osPath, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) break;
      seen s{fs::is_directory(st), 0, {}};
      if (!s.dir) {
        s.size = it->file_size(ec);
        // Times are converted from the file clock to the system clock the store keeps.
        s.mtime = std::chrono::file_clock::to_sys(it->last_write_time(ec));
      }
      // If a size or time cannot be read, ec stays set, the loop stops and the scan fails.
      if (!ec) disk[it->path().filename().string()] = s;
    }
    if (ec) return errx::Error::New("list " + *osPath + ": " + ec.message());
    for (auto& [name, s] : disk) {
      const std::string crp = tools::JoinRPath(rp, name);
      // Names the path rules refuse, such as reserved device names, never reach the store.
      if (!o_.PathX->RPathToOsPath(crp)) continue;
      auto rec = o_.DB->GetFileSystemItem(crp);
      if (!rec) {
        userdb::FileSystemItem it;
        it.Dir = s.dir;
        it.Name = name;
        it.Size = s.size;
        it.SetModifiedAt(s.mtime);
        // New entries start uncommitted.
        it.Commited = vantry::fsync::CommitedNo;
        if (auto err = o_.DB->CreateFileSystemItem(crp, it)) return err;
      } else {
        userdb::FileSystemItemUpdate up;
        if (rec->Dir != s.dir) up.Dir = s.dir;
        // Files compare size and modification time; folders compare only their kind.
        if (!s.dir && (rec->Size != s.size || !rec->IsSameModifiedAt(s.mtime))) {
          up.Size = s.size;
          up.ModifiedAt = s.mtime;
        }
        // An entry found on disk again while awaiting remote deletion becomes uncommitted again.
        if (rec->Commited == vantry::fsync::CommitedAwaitingRemoteDeletion) up.Commited = vantry::fsync::CommitedNo;
        // The store is written only when at least one field changed.
        if (up.Dir || up.Size || up.ModifiedAt || up.Commited) {
          if (auto r = o_.DB->UpdateFileSystemItem(crp, up); !r) return r.error();
        }
      }
      // The child is recorded before its folder is scanned, so its own children find a parent
      // record.
      if (s.dir) {
        if (auto err = scan(crp)) return err;
      }
    }
    // Store children missing from disk are marked to await remote deletion unless they already
    // are. If rp has no record, this step is skipped.
    auto rec = o_.DB->GetFileSystemItem(rp);
    if (!rec) return {};
    for (auto& [name, child] : rec->Children) {
      if (disk.count(name)) continue;
      const std::string crp = tools::JoinRPath(rp, name);
      auto c = o_.DB->GetFileSystemItem(crp);
      if (!c || c->Commited == vantry::fsync::CommitedAwaitingRemoteDeletion) continue;
      userdb::FileSystemItemUpdate up;
      up.Commited = vantry::fsync::CommitedAwaitingRemoteDeletion;
      if (auto r = o_.DB->UpdateFileSystemItem(crp, up); !r) return r.error();
    }
    return {};
  }

  discover::Opts o_;
};

}  // namespace usertest

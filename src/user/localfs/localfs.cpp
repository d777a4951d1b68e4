#include "user/localfs/localfs.h"

#include "user/tools/tools.h"
#include "x/syncx/slotlock.h"

namespace localfs {
namespace {

namespace fsync = ::vantry::fsync;

// The listing lock, for a scope.
struct held {
  explicit held(syncx::SlotLock& l) : l(l) { l.Lock(); }
  ~held() { l.Unlock(); }
  syncx::SlotLock& l;
};

fsync::LocalItem item(const std::string& folder, const userdb::FileSystemItem& rec) {
  fsync::LocalItem li;
  li.RelativePath = tools::JoinRPath(folder, rec.Name);
  li.Dir = rec.Dir;
  li.Etag = rec.Etag;
  li.Commited = rec.Commited;
  return li;
}

class localFS final : public LocalFS {
 public:
  localFS(contextx::Context ctx, std::shared_ptr<userdb::DB> db, logx::Logger log,
          std::shared_ptr<pathx::Handle> pathx, std::string sub)
      : ctx_(std::move(ctx)), db_(std::move(db)), l_(std::move(log)), pathx_(std::move(pathx)), sub_(std::move(sub)) {}

  fsync::Error GetChildren(const std::string& p, fsync::LocalItems& out) override {
    held lock{lock_};
    const logx::Field user = logx::Str("user", sub_);
    l_.Debug("Getting local children", {logx::Str("relative_path", p), user});
    auto rec = db_->GetFileSystemItem(p);
    if (!rec) {
      if (dbtools::IsNotFound(rec.error())) return {};
      return tools::ToEngineError(rec.error());
    }
    fsync::LocalItems items;
    items.reserve(rec->Children.size());
    for (const auto& [name, ref] : rec->Children) {
      auto child = db_->GetFileSystemItem(tools::JoinRPath(p, name));
      if (!child) return tools::ToEngineError(child.error());
      fsync::LocalItem li = item(p, *child);
      l_.Debug("Local children", {logx::Str("relative_path", p), user, logx::Bool("dir", li.Dir),
                                  logx::Str("commited", fsync::ToString(li.Commited)), logx::Str("etag", li.Etag),
                                  logx::Str("child_relative_path", li.RelativePath)});
      if (pathx_) pathx_->HandleItem(li.RelativePath);
      items.push_back(std::move(li));
    }
    for (auto& li : items) out.push_back(std::move(li));
    return {};
  }

  // One record instead of the folder's whole listing: the path resolves
  // through the parent's children, so a name the listing would not hold is
  // not found here either.
  fsync::Error GetChild(const std::string& p, const std::string& childPath, fsync::LocalItems& out) override {
    if (tools::ParentRPath(childPath) != p || childPath == p) return {};
    held lock{lock_};
    l_.Debug("Getting local child", {logx::Str("relative_path", childPath), logx::Str("user", sub_)});
    auto child = db_->GetFileSystemItem(childPath);
    if (!child) {
      if (dbtools::IsNotFound(child.error())) return {};
      return tools::ToEngineError(child.error());
    }
    fsync::LocalItem li = item(p, *child);
    if (li.RelativePath != childPath) return {};
    if (pathx_) pathx_->HandleItem(li.RelativePath);
    out.push_back(std::move(li));
    return {};
  }

  errx::Error Lock(const contextx::Context& ctx) override { return lock_.Lock(ctx); }
  void Unlock() override { lock_.Unlock(); }

 private:
  const contextx::Context ctx_;
  const std::shared_ptr<userdb::DB> db_;
  const logx::Logger l_;
  const std::shared_ptr<pathx::Handle> pathx_;
  const std::string sub_;
  syncx::SlotLock lock_;
};

}  // namespace

std::shared_ptr<LocalFS> New(contextx::Context ctx, std::shared_ptr<userdb::DB> db, logx::Logger log,
                             std::shared_ptr<pathx::Handle> pathx, std::string sub) {
  return std::make_shared<localFS>(std::move(ctx), std::move(db), std::move(log), std::move(pathx), std::move(sub));
}

}  // namespace localfs

// The cloud-filter stand-in: renames (see standin.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

// ---- Control API ----
errx::Error CloudFilter::Move(const std::string& fromArg, const std::string& toArg) {
  std::string from = CanonicalEntry(fromArg), to = CanonicalEntry(toArg);
  auto sysErr = [&](int e) {
    std::string msg = "rename " + fromArg + " " + toArg + ": " + std::strerror(e);
    if (e == ENOENT) return errx::Error::WithCause(ErrNotExist(), msg);
    if (e == EACCES || e == EPERM) return errx::Error::WithCause(ErrPermission(), msg);
    return errx::Error::New(msg);
  };
  if (from.empty() || to.empty()) return sysErr(errno ? errno : ENOENT);
  struct stat st;
  if (lstat(from.c_str(), &st) < 0) return sysErr(errno);
  // Like a move on Windows, and unlike rename(2), never replace the target.
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0) return sysErr(EEXIST);
  std::shared_ptr<Conn> conn;
  Settings set;
  if (PathHasXattr(from, kStateXattr)) {
    std::lock_guard<std::mutex> l(mu_);
    set = settings_;
    conn = ConnFor(from);
    if (!conn) conn = ConnFor(to);
  }
  if (!conn) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
      return sysErr(errno);
    }
    return {};
  }
  uint32_t flags = 0;
  if (S_ISDIR(st.st_mode)) flags |= CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
  if (Under(from, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
  if (Under(to, conn->root)) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  // The platform's names are UTF-16: a name that is not UTF-8 cannot be
  // shown to the provider, so such an item is not moved.
  auto target = text::ToUTF16(to);
  auto source = text::ToUTF16(from);
  if (!target || !source) {
    return errx::Error::WithCause(ErrInvalidText(),
                                  "rename " + fromArg + " " + toArg + ": name is not UTF-8");
  }
  std::string identity;
  {
    SHandle tmp;
    tmp.fd = open(from.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    tmp.pathOnly = true;
    if (tmp.fd >= 0) {
      identity = LoadIdentity(tmp);
      close(tmp.fd);
    }
  }
  if (conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME)) {
    auto req = std::make_shared<Request>();
    req->rename = true;
    req->path = from;
    {
      std::lock_guard<std::mutex> l(mu_);
      req->conn = conn;
      req->transferKey = nextKey_++;
      req->requestKey = nextKey_++;
      req->lastActivity = set.clock->Now();
      requests_[req->transferKey] = req;
    }
    auto targetText = std::make_shared<std::u16string>(std::move(*target));
    P::CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof params;
    params.Rename.Flags = flags;
    params.Rename.TargetPath = targetText->c_str();
    Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME, from, st, identity, params, targetText);
    if (Wait(*req, set) != Outcome::Done) {
      return errx::Error::WithCause(ErrPermission(),
                                    "rename " + fromArg + " " + toArg + ": Access is denied.");
    }
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0) {
    return sysErr(errno);
  }
  if (conn->Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION)) {
    auto req = std::make_shared<Request>();
    req->rename = true;
    req->conn = conn;
    {
      std::lock_guard<std::mutex> l(mu_);
      req->transferKey = nextKey_++;
      req->requestKey = nextKey_++;
    }
    auto sourceText = std::make_shared<std::u16string>(std::move(*source));
    P::CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof params;
    params.RenameCompletion.Flags = 0;
    params.RenameCompletion.SourcePath = sourceText->c_str();
    Dispatch(req, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, to, st, identity, params, sourceText);
  }
  return {};
}

}  // namespace cfapi::standin::impl

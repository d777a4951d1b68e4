// The cloud-filter stand-in: the opportunistic opens (see standin.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

HRESULT CloudFilter::OpenWithOplock(P::PCWSTR path, uint32_t flags, P::HANDLE* out) {
  if (!path || !out) return E_INVALIDARG;
  std::string p = text::FromUTF16Z(path);
  int mode = (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) ? O_RDWR : O_RDONLY;
  int fd = open(p.c_str(), mode | O_CLOEXEC);
  if (fd < 0 && errno == EISDIR) fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  // Exclusive is share-none; the others share with each other but not
  // with an exclusive holder.
  int op = (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) ? LOCK_EX : LOCK_SH;
  if (flock(fd, op | LOCK_NB) < 0) {
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : FromErrno(e);
  }
  auto* h = new SHandle;
  h->fd = fd;
  *out = h;
  return S_OK;
}

}  // namespace cfapi::standin::impl

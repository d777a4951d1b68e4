// POSIX side of the folder listings: readdir, and fstatat relative to the
// open folder (no link is followed); the attributes come from the cloud-files
// stand-in, which plays the part Windows' cloud filter plays in listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "x/windowsx/cfapi/standin.h"
#include "x/windowsx/dirlist/dirlist.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

void Fill(DirEntry& e, const std::string& path, const struct stat& st) {
  auto a = cfapi::standin::ListingAttributes(path, st);
  e.attributes = a.attributes;
  e.reparseTag = a.reparseTag;
  if (S_ISDIR(st.st_mode)) {
    e.kind = DirEntry::Dir;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = DirEntry::File;
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  } else {
    e.kind = DirEntry::Other;
  }
}

}  // namespace

errx::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A link in the folder's place is not followed: for the caller it is
    // not a folder.
    int e = errno == ELOOP ? ENOTDIR : errno;
    return ErrnoCallError("open " + path, e);
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return ErrnoCallError("opendir " + path, e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) break;
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirEntry e;
    e.name = n;
    struct stat st;
    if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      e.err = ErrnoCallError("stat " + path + "/" + e.name, errno);
    } else {
      Fill(e, path + "/" + e.name, st);
    }
    out.push_back(std::move(e));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return ErrnoCallError("readdir " + path, e);
  return out;
}

errx::Result<DirEntry> StatEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoCallError("stat " + path, errno);
  DirEntry e;
  auto slash = path.find_last_of('/');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  Fill(e, path, st);
  return e;
}

}  // namespace windowsx

// The operating system below every helper: local time, secure random bytes,
// stack traces, files and file locks, the user's folders, and UTF-8 <->
// OS path conversion. Each call has a POSIX and a Win32 side (sysx_posix.cpp,
// sysx_win32.cpp); the rest of the program uses these instead of OS calls.
//
// Texts are UTF-8 everywhere in the program. On Windows every path reaching
// the OS goes through Path() and the wide (UTF-16) entry points, never the
// ANSI code page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace sysx {

// A UTF-8 text as an OS path (std::filesystem::path(std::string) would read
// it in the ANSI code page on Windows).
inline std::filesystem::path Path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
// The path as UTF-8 text.
inline std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A calendar time in the local zone and that zone's offset from UTC then.
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t offsetSeconds = 0;  // east of UTC positive
};
LocalTime ToLocalTime(int64_t unixSeconds);

// Bytes from the system's cryptographically secure source (getrandom,
// BCryptGenRandom).
errx::Error RandomBytes(void* buf, size_t n);

// MD5 through the system's crypto library (OpenSSL, BCrypt): the service's
// entity tags.
class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Reset();
  void Update(const void* data, size_t n);
  // The digest of everything since the last Reset; more may be added after.
  std::array<uint8_t, 16> Sum() const;

 private:
  void* ctx_;
};

// The SHA-256 digest of data (the PKCE challenge of a sign-in).
std::array<uint8_t, 32> SHA256(std::string_view data);

// The calling thread's stack below the caller, one frame per line, each
// line starting with a tab. Skips `skip` frames of the caller's own.
std::string StackTrace(int skip);

// The text of the last system error of the calling thread (errno or
// GetLastError), prefixed with "<what>: ".
errx::Error LastError(std::string_view what);

// The system's text of an OS error code (errno values on POSIX, Windows
// error codes on Windows).
std::string SystemErrorText(int code);

// The size of a memory page (LMDB maps are rounded to it).
size_t PageSize();

// The user's home folder (Windows: the profile folder; POSIX: $HOME, else
// the password database).
errx::Result<std::string> HomeDir();
// The folder for temporary files.
std::string TempDir();

// An open file. Writes go through the whole buffer; reads return 0 at the
// end of the file.
class File {
 public:
  enum Flags : unsigned {
    ForRead = 1,
    ForWrite = 2,
    Create = 4,    // create when missing
    Truncate = 8,  // empty an existing file
    Append = 16,   // every write goes to the end
    // Refuse a symbolic link (a reparse point) and, on POSIX, a file that
    // is not a regular file of the current user.
    OwnFileOnly = 32,
    // With Create: fail when the name exists, as a link too (O_EXCL,
    // CREATE_NEW).
    Exclusive = 64,
  };
  struct Info {
    int64_t size = 0;
    int64_t modUnixNanos = 0;  // last write time, nanoseconds since 1970 UTC
  };

  // `mode` is the POSIX permission of a created file; Windows files take
  // the folder's inherited access rights.
  static errx::Result<File> Open(const std::string& path, unsigned flags, unsigned mode = 0600);
  // The process's standard output and error (the handles at the time of
  // the call on Windows), not closed by this object.
  static File Stdout();
  static File Stderr();

  File() = default;
  File(File&& o) noexcept : h_(o.h_), owned_(o.owned_), path_(std::move(o.path_)) { o.h_ = kNone; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return h_ != kNone; }
  errx::Result<size_t> Read(void* buf, size_t n);
  errx::Error WriteAll(const void* buf, size_t n);
  errx::Error Rewind();
  errx::Result<Info> Stat();
  errx::Error Sync();  // to the disk
  errx::Error Close();

 private:
  static constexpr intptr_t kNone = -1;
  File(intptr_t h, bool owned, std::string path) : h_(h), owned_(owned), path_(std::move(path)) {}
  intptr_t h_ = kNone;  // fd or HANDLE
  bool owned_ = true;
  std::string path_;
};

// An exclusive lock on a lock file (created when missing), released when
// the object is destroyed or the process ends. Other processes and other
// holders in this process are refused while it is held.
class FileLock {
 public:
  // Busy() of the result's error tells a lock held elsewhere from a failure.
  static errx::Result<std::unique_ptr<FileLock>> TryLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(intptr_t h) : h_(h) {}
  intptr_t h_;
};
// The error TryLock returns (by identity) when another holder has the lock.
const errx::Error& ErrLockBusy();

// Replaces `to` by `from` in one step (rename(2), MoveFileExW with
// MOVEFILE_REPLACE_EXISTING).
errx::Error Rename(const std::string& from, const std::string& to);
// Whether the name is a symbolic link (a reparse point on Windows); false
// when nothing has that name.
errx::Result<bool> IsLink(const std::string& path);
// Replaces the file at `path` by `data` in one step: written to a new file
// beside it under an unpredictable name (created exclusively, never through
// a link, `mode` as for File::Open), flushed to the disk and renamed over
// `path`. A link at `path` is refused, neither followed nor replaced.
errx::Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned mode);
// Removes a file; a missing file is not an error.
errx::Error RemoveFile(const std::string& path);
// Flushes a folder's entries (after a rename) where the OS needs it; Windows
// commits them with the file.
void SyncDir(const std::string& dir);

// Runs fn on a new thread whose stack is `stackBytes` (rounded up as the OS
// needs) and waits for it to end. Code that must hold on Windows' default
// 1 MiB thread stack is tested this way on systems with larger defaults.
errx::Error RunOnThreadWithStack(size_t stackBytes, const std::function<void()>& fn);

}  // namespace sysx

// Win32 side of the folder listings: the enumeration carries each entry's
// attributes, size and write time. A reparse point that stands for another
// name (a symbolic link, a junction) is Other; a cloud file's is not.
#include "x/windowsx/dirlist/dirlist.h"
#include "x/sysx/wide.h"
#include "x/windowsx/sys/sys.h"

#include <windows.h>

namespace windowsx {
namespace {

errx::Error Failed(const std::string& call, const std::string& path, DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) {
    return CallError(call + " " + path, ErrFileNotFound());
  }
  if (err == ERROR_ACCESS_DENIED) return CallError(call + " " + path, ErrAccessDenied());
  return errx::Error::New(call + " " + path + ": " + sysx::ErrorText(err));
}

void Fill(DirEntry& e, DWORD attrs, DWORD reparseTag, FILETIME written, DWORD sizeHigh, DWORD sizeLow) {
  // dwReserved0 holds the tag only for a reparse point; undefined otherwise.
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) reparseTag = 0;
  e.attributes = attrs;
  e.reparseTag = reparseTag;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag)) {
    e.kind = DirEntry::Other;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = DirEntry::Dir;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    e.kind = DirEntry::Other;
  } else {
    e.kind = DirEntry::File;
    e.size = (uint64_t(sizeHigh) << 32) | sizeLow;
    int64_t ns = sysx::FiletimeToUnixNanos((uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    e.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  }
}

}  // namespace

errx::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::wstring pattern = sysx::Widen(path) + L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A file's path with "\\*" after it names nothing that can be listed
    // (Windows says ERROR_DIRECTORY or ERROR_PATH_NOT_FOUND, Wine
    // ERROR_INVALID_NAME): no folder there.
    if (err == ERROR_INVALID_NAME) err = ERROR_DIRECTORY;
    return Failed("FindFirstFile", path, err);
  }
  std::vector<DirEntry> out;
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    DirEntry e;
    e.name = sysx::Narrow(n);
    Fill(e, fd.dwFileAttributes, fd.dwReserved0, fd.ftLastWriteTime, fd.nFileSizeHigh, fd.nFileSizeLow);
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Failed("FindNextFile", path, err);
  return out;
}

errx::Result<DirEntry> StatEntry(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(sysx::Widen(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Failed("FindFirstFile", path, GetLastError());
  FindClose(h);
  DirEntry e;
  e.name = sysx::Narrow(fd.cFileName);
  Fill(e, fd.dwFileAttributes, fd.dwReserved0, fd.ftLastWriteTime, fd.nFileSizeHigh, fd.nFileSizeLow);
  return e;
}

}  // namespace windowsx

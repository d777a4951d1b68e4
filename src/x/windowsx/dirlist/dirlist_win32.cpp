// Win32 side of the folder listings: the enumeration carries each entry's
// attributes, size and write time. A reparse point that stands for another
// name (a symbolic link, a junction) is Other; a cloud file's is not.
#include <windows.h>

#include "x/windowsx/dirlist/dirlist.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {
namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 1 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

errx::Error Failed(const std::string& call, const std::string& path, DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) {
    return CallError(call + " " + path, ErrFileNotFound());
  }
  if (err == ERROR_ACCESS_DENIED) return CallError(call + " " + path, ErrAccessDenied());
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                           sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  return errx::Error::New(call + " " + path + ": " + std::string(buf, n));
}

void Fill(DirEntry& e, DWORD attrs, DWORD reparseTag, FILETIME written, DWORD sizeHigh, DWORD sizeLow) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag)) {
    e.kind = DirEntry::Other;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    e.kind = DirEntry::Dir;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    e.kind = DirEntry::Other;
  } else {
    e.kind = DirEntry::File;
    e.size = (uint64_t(sizeHigh) << 32) | sizeLow;
    // 100-ns ticks since 1601-01-01 UTC.
    int64_t ticks = int64_t((uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime) - 116444736000000000LL;
    e.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
  }
}

}  // namespace

errx::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::wstring pattern = Wide(path) + L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return Failed("FindFirstFile", path, GetLastError());
  std::vector<DirEntry> out;
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    DirEntry e;
    e.name = Narrow(n);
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
  HANDLE h = FindFirstFileExW(Wide(path).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return Failed("FindFirstFile", path, GetLastError());
  FindClose(h);
  DirEntry e;
  e.name = Narrow(fd.cFileName);
  Fill(e, fd.dwFileAttributes, fd.dwReserved0, fd.ftLastWriteTime, fd.nFileSizeHigh, fd.nFileSizeLow);
  return e;
}

}  // namespace windowsx

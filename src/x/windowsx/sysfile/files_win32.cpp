// Win32 side of the attribute and exclusive-open helpers.
#include <windows.h>

#include <string>

#include "x/windowsx/sysfile/sysfile.h"

namespace windowsx {
namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
  }
  return w;
}

errx::Error Failed(const std::string& call, const std::string& path, DWORD err) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                           0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  return errx::Error::New(call + " " + path + ": " + std::string(buf, n));
}

class win32File : public ExclusiveFile {
 public:
  win32File(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~win32File() override { (void)Close(); }

  errx::Error SeekStart() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) {
      return Failed("SetFilePointer", path_, GetLastError());
    }
    return {};
  }
  errx::Error Truncate() override {
    if (!SetEndOfFile(h_)) return Failed("SetEndOfFile", path_, GetLastError());
    return {};
  }
  errx::Error Write(const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
      DWORD written = 0;
      if (!WriteFile(h_, p, chunk, &written, nullptr)) {
        return Failed("WriteFile", path_, GetLastError());
      }
      p += written;
      n -= written;
    }
    return {};
  }
  errx::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Failed("CloseHandle", path_, GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

errx::Error SetFileAttributesValue(const std::string& osPath, unsigned attributes) {
  if (!SetFileAttributesW(Wide(osPath).c_str(), attributes)) {
    return Failed("SetFileAttributes", osPath, GetLastError());
  }
  return {};
}

errx::Result<std::unique_ptr<ExclusiveFile>> OpenExclusive(const std::string& osPath,
                                                           unsigned attributesIfNew) {
  HANDLE h = CreateFileW(Wide(osPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, attributesIfNew, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed("CreateFile", osPath, GetLastError());
  return std::unique_ptr<ExclusiveFile>(new win32File(h, osPath));
}

}  // namespace windowsx

// Win32 side of the attribute and exclusive-open helpers.
#include <windows.h>

#include <string>

#include "x/sysx/wide.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace windowsx {
namespace {

errx::Error Failed(const std::string& call, const std::string& path, DWORD err) {
  return errx::Error::New(call + " " + path + ": " + sysx::ErrorText(err));
}

std::wstring Wide(const std::string& s) { return sysx::Widen(s); }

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

errx::Error ClearFileAttributes(const std::string& osPath) {
  if (!SetFileAttributesW(Wide(osPath).c_str(), FILE_ATTRIBUTE_NORMAL)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return Failed("SetFileAttributes", osPath, e);
  }
  return {};
}

errx::Result<unsigned> GetFileAttributesValue(const std::string& osPath) {
  DWORD a = GetFileAttributesW(Wide(osPath).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Failed("GetFileAttributes", osPath, GetLastError());
  // Only the attributes SetAsSystemFile sets, as the stand-in records them.
  return static_cast<unsigned>(a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY));
}

errx::Result<std::vector<std::string>> GetUserPreferredUILanguage() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) {
    return Failed("GetUserPreferredUILanguages", "", GetLastError());
  }
  std::wstring buf(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) {
    return Failed("GetUserPreferredUILanguages", "", GetLastError());
  }
  // A list of NUL-terminated names ending with an empty one.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf.size() && buf[start] != L'\0') {
    size_t end = buf.find(L'\0', start);
    if (end == std::wstring::npos) end = buf.size();
    out.push_back(sysx::Narrow(std::wstring_view(buf).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace windowsx

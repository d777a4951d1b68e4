#include "x/sysx/wide.h"
#include "x/windowsx/browser/browser.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

namespace browser {
namespace {

// ShellExecuteW answers a number above 32 on success, else an error code.
errx::Error Shell(const wchar_t* verb, const std::wstring& file, const wchar_t* params, const char* what) {
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, verb, file.c_str(), params, nullptr, SW_SHOWNORMAL));
  if (rc > 32) return {};
  return errx::Error::New(std::string("ShellExecute ") + what + ": " +
                          sysx::ErrorText(static_cast<uint32_t>(rc)));
}

}  // namespace

errx::Error OpenWithPlatform(const std::string& url) {
  if (url.find('\0') != std::string::npos) return errx::Error::New("invalid address");
  // Only web addresses: anything else given to ShellExecute would run as a
  // program or open as a file.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return errx::Error::New("not a web address: " + url);
  }
  return Shell(L"open", sysx::Widen(url), nullptr, "open");
}

errx::Error OpenFolder(const std::string& path) {
  if (path.find('\0') != std::string::npos || path.find('"') != std::string::npos) {
    return errx::Error::New("invalid folder path");
  }
  // Explorer with the folder as its one argument, quoted.
  std::wstring arg = L"\"" + sysx::Widen(path) + L"\"";
  return Shell(L"open", L"explorer.exe", arg.c_str(), "explorer");
}

}  // namespace browser

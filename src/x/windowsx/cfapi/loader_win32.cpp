// The function table from cldapi.dll (and kernel32 for the plain handles),
// resolved by name when the table is first used. A function that cannot be
// found stays null and its operation fails with ERROR_PROC_NOT_FOUND.
#ifdef _WIN32
#include <windows.h>

#include "x/windowsx/cfapi/platform.h"

namespace cfapi::platform {
namespace {

template <class Fn>
void Resolve(HMODULE lib, const char* name, Fn& out) {
  out = lib ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
}

DWORD OpenFileForInfoWin32(PCWSTR path, HANDLE* out) {
  ::HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path), SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  *out = h;
  return 0;
}

void CloseHandleWin32(HANDLE h) { ::CloseHandle(h); }

DWORD GetFileInformationWin32(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  static_assert(sizeof(::BY_HANDLE_FILE_INFORMATION) == sizeof(*info));
  if (!::GetFileInformationByHandle(h, reinterpret_cast<::LPBY_HANDLE_FILE_INFORMATION>(info))) {
    return ::GetLastError();
  }
  return 0;
}

Functions Load() {
  Functions f{};
  // System32 only: a cldapi.dll planted beside the program or in the
  // current folder is never loaded.
  HMODULE lib = LoadLibraryExW(L"cldapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Resolve(lib, "CfCloseHandle", f.CfCloseHandle);
  Resolve(lib, "CfConnectSyncRoot", f.CfConnectSyncRoot);
  Resolve(lib, "CfConvertToPlaceholder", f.CfConvertToPlaceholder);
  Resolve(lib, "CfCreatePlaceholders", f.CfCreatePlaceholders);
  Resolve(lib, "CfDehydratePlaceholder", f.CfDehydratePlaceholder);
  Resolve(lib, "CfDisconnectSyncRoot", f.CfDisconnectSyncRoot);
  Resolve(lib, "CfExecute", f.CfExecute);
  Resolve(lib, "CfGetPlaceholderInfo", f.CfGetPlaceholderInfo);
  Resolve(lib, "CfGetPlaceholderStateFromAttributeTag", f.CfGetPlaceholderStateFromAttributeTag);
  Resolve(lib, "CfHydratePlaceholder", f.CfHydratePlaceholder);
  Resolve(lib, "CfOpenFileWithOplock", f.CfOpenFileWithOplock);
  Resolve(lib, "CfRegisterSyncRoot", f.CfRegisterSyncRoot);
  Resolve(lib, "CfReportProviderProgress", f.CfReportProviderProgress);
  Resolve(lib, "CfSetInSyncState", f.CfSetInSyncState);
  Resolve(lib, "CfSetPinState", f.CfSetPinState);
  Resolve(lib, "CfUpdatePlaceholder", f.CfUpdatePlaceholder);
  f.OpenFileForInfo = OpenFileForInfoWin32;
  f.CloseHandle = CloseHandleWin32;
  f.GetFileInformationByHandle = GetFileInformationWin32;
  return f;
}

}  // namespace

const Functions& DefaultTable() {
  static const Functions table = Load();
  return table;
}

}  // namespace cfapi::platform
#endif  // _WIN32

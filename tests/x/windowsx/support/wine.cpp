#include "x/windowsx/support/wine.h"

#include <windows.h>

#include "x/randx/randx.h"

namespace wintest {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string Unique(const std::string& prefix) {
  auto id = randx::NewUUID();
  return prefix + (id ? *id : std::to_string(GetTickCount64()));
}

}  // namespace wintest

// A console program that starts another one as a terminal starts a GUI
// program: no standard handles handed over, no inheritance. Exits with the
// child's status.
// Usage: console_parent <program> [arguments...]
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    line += L'"' + std::wstring(argv[i]) + L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // all three left empty
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD exit = 4;
  ::GetExitCodeProcess(pi.hProcess, &exit);
  return static_cast<int>(exit);
}

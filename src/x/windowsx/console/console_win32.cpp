#include <windows.h>

#include <iostream>

#include "x/windowsx/console/console.h"

namespace windowsx {

errx::Result<std::string> ReadSecretLine(std::string_view prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &old);
  if (console) {
    std::cerr << prompt << std::flush;
    SetConsoleMode(in, old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (console) {
    SetConsoleMode(in, old);
    std::cerr << "\n";
  }
  if (!got) return errx::Error::New("no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace windowsx

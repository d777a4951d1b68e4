#include <windows.h>

#include <mutex>

#include "x/windowsx/process/process.h"

namespace windowsx {

const errx::Error& ErrProfileFile() {
  static const errx::Error e = errx::Error::New("cannot create the profile file");
  return e;
}

errx::Result<std::string> UserTempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return errx::Error::New("GetTempPathW failed");
  // Without its trailing separator, so that callers join names the same way
  // on every system.
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

namespace {

std::shared_ptr<syncx::Chan<Termination>> g_term;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      g_term->TrySend(Termination::Interrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_term->TrySend(Termination::Terminate);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

std::shared_ptr<syncx::Chan<Termination>> NotifyTermination() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_term = std::make_shared<syncx::Chan<Termination>>(1);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  });
  return g_term;
}

errx::Error StartCPUProfile(const std::string&) {
  return errx::Error::New("CPU profiling is not available in the Windows build");
}

void StopCPUProfile() {}

}  // namespace windowsx

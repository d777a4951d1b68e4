#include <windows.h>
#include <io.h>

#include <cstdio>
#include <mutex>

#include "x/windowsx/process/process.h"

namespace windowsx {

const errx::Error& ErrProfileFile() {
  static const errx::Error e = errx::Error::New("cannot create the profile file");
  return e;
}

const errx::Error& ErrProfilerUnavailable() {
  static const errx::Error e = errx::Error::New("CPU profiling is not available in this build");
  return e;
}

namespace {

// A handle the parent handed over (a file or pipe of a redirection, or a
// console). A GUI program started without one sees NULL, or a value that
// names nothing in this process.
bool HasStdHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points the process's standard handle (the log and sysx::File::Stdout
// write there) and the C stream at the console's screen buffer.
void ReopenOnConsole(DWORD which, FILE* stream) {
  HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, h);
  // Wine's C library refuses to reopen a stream that started without a
  // descriptor; the program's own output does not go through it.
  (void)::_wfreopen(L"CONOUT$", L"w", stream);
}

}  // namespace

void AttachParentConsole() {
  bool out = HasStdHandle(STD_OUTPUT_HANDLE), err = HasStdHandle(STD_ERROR_HANDLE);
  // Redirected output stays where the parent sent it.
  if (out && err) return;
  // No parent console (Explorer, the start at login, the URL handler):
  // nobody would read the output. Already attached (Wine hands a GUI child
  // its parent's console, without the handles) is as good.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  // Standard input is left alone: the program never reads it, and the
  // terminal's shell keeps reading its console.
  if (!out) ReopenOnConsole(STD_OUTPUT_HANDLE, stdout);
  if (!err) ReopenOnConsole(STD_ERROR_HANDLE, stderr);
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

// gperftools does not build with mingw-w64; the file is not even created.
errx::Error StartCPUProfile(const std::string&) { return ErrProfilerUnavailable(); }

void StopCPUProfile() {}

}  // namespace windowsx

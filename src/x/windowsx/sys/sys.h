// Small platform facts shared by the platform layer: the Windows error values
// callers compare, the current user's SID, the running executable, COM set-up
// and the "call error" and HRESULT error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace windowsx {

// Windows system errors with their system texts. Stand-ins return these same
// values so that callers test them by identity on both sides.
const errx::Error& ErrFileNotFound();   // ERROR_FILE_NOT_FOUND (2)
const errx::Error& ErrAccessDenied();   // ERROR_ACCESS_DENIED (5)
const errx::Error& ErrInvalidParameter();  // ERROR_INVALID_PARAMETER (87)
const errx::Error& ErrKeyDeleted();     // ERROR_KEY_DELETED (1018)
const errx::Error& ErrBadDB();          // ERROR_BADDB (1009)

// "<call>: <platform error text>", keeping `cause` findable with Is().
errx::Error CallError(std::string_view call, const errx::Error& cause);
// "<call>: <strerror(errnum)>"; ENOENT and EACCES/EPERM keep the matching
// sentinel above as their cause.
errx::Error ErrnoCallError(std::string_view call, int errnum);
// The error for an errno value alone (the sentinels above where they match).
errx::Error ErrnoError(int errnum);
#ifdef _WIN32
// The error for a Windows error code: the sentinels above for their codes,
// else the system's text of the code.
errx::Error Win32Error(uint32_t code);
// "<call>: <system text>" of GetLastError().
errx::Error LastCallError(std::string_view call);
#endif

// "<prefix> result 0x<hex>" (the %#x of a failing HRESULT).
errx::Error HResultError(std::string_view prefix, uint32_t hr);
std::string HexHR(uint32_t hr);  // "0x" and lower-case hex; "0" for 0 like %#x
// HRESULT_FROM_WIN32 of the Windows error that matches an errno value.
uint32_t HResultFromErrno(int errnum);

inline constexpr uint32_t S_OK = 0;
inline constexpr uint32_t E_FAIL = 0x80004005;
inline constexpr uint32_t E_INVALIDARG = 0x80070057;
inline constexpr uint32_t E_ACCESSDENIED = 0x80070005;
inline constexpr uint32_t HRESULT_FILE_NOT_FOUND = 0x80070002;

// The current user's SID text. On Linux: Samba's mapping of a Unix user,
// "S-1-22-1-" followed by the uid.
errx::Result<std::string> CurrentUserSID();
// The absolute path of the running program's file.
errx::Result<std::string> ExecutablePath();

// COM apartment set-up for the calling thread; nothing to do off Windows.
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
errx::Error CoInitializeEx(uint32_t coinit);
void CoUninitialize();

// Holds a COM apartment on the calling thread for its lifetime: initialises
// it on construction and, when that worked, uninitialises it on
// destruction. Off Windows both calls do nothing.
class ComApartment {
 public:
  // Stand-ins for the two calls (tests); empty members take the real ones.
  struct Calls {
    std::function<errx::Error(uint32_t)> init;
    std::function<void()> uninit;
  };
  explicit ComApartment(uint32_t coinit = COINIT_APARTMENTTHREADED, Calls calls = {})
      : uninit_(std::move(calls.uninit)), err_(calls.init ? calls.init(coinit) : CoInitializeEx(coinit)) {}
  ~ComApartment() {
    if (err_) return;
    if (uninit_) {
      uninit_();
    } else {
      CoUninitialize();
    }
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // The initialisation's failure, if any.
  const errx::Error& Err() const { return err_; }

 private:
  std::function<void()> uninit_;
  errx::Error err_;
};

}  // namespace windowsx

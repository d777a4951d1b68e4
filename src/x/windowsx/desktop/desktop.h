// The program's place on the user's desktop: the handler of its sign-in
// callback addresses, and the start at login.
#pragma once

#include <string>

#include "x/errx/errx.h"

namespace desktop {

// The scheme of the sign-in callback ("vantry-desktop://oauth2/callback").
inline constexpr char CallbackScheme[] = "vantry-desktop";
// Linux: the desktop entries the package installs (and the program writes
// for the user when none is installed).
inline constexpr char CallbackEntry[] = "vantry-desktop-callback.desktop";
inline constexpr char AutostartEntry[] = "vantry-desktop.desktop";

// Makes this executable the current user's handler of addresses of
// `scheme`, unless that is already so.
// Linux: the entry CallbackEntry is looked for in the data folders
// ($XDG_DATA_HOME, $XDG_DATA_DIRS); when none has one, it is written to
// $XDG_DATA_HOME/applications for this executable. Then "xdg-mime default"
// unless "xdg-mime query default" already names it.
// Windows: HKCU\Software\Classes\<scheme> with "URL Protocol" and the
// command "<this executable>" "%1".
errx::Error RegisterURLHandler(const std::string& scheme);

// Start at login for the current user: on writes the entry for this
// executable (Linux: $XDG_CONFIG_HOME/autostart/AutostartEntry; Windows:
// the value "Vantry-Desktop" of the current user's Run key), off removes it
// (absent already is no error).
errx::Error SetStartAtLogin(bool on);
// Whether the entry exists.
bool StartAtLogin();

}  // namespace desktop

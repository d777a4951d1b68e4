// Opening an address in the user's default browser, and a folder in the file
// manager (ShellExecuteW and Explorer on Windows, xdg-open on Linux).
#pragma once

#include <functional>
#include <string>

#include "x/errx/errx.h"

namespace browser {

// Opens url with the platform's handler. The address goes to the program as
// one argument, never through a shell.
errx::Error Open(const std::string& url);

using Opener = std::function<errx::Error(const std::string& url)>;
// Replaces what Open does (tests); an empty function restores the platform's
// handler. Returns the one it replaced.
Opener SetOpener(Opener o);

// The platform's handler itself, whatever SetOpener installed.
errx::Error OpenWithPlatform(const std::string& url);

// Shows a folder in the file manager ("explorer <path>" on Windows) and waits
// for the program that opens it; the path is one argument, never through a
// shell.
errx::Error OpenFolder(const std::string& path);

}  // namespace browser

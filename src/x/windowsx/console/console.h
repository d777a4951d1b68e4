// Reading a secret from the terminal.
#pragma once

#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace windowsx {

// One line of standard input without its line end. When standard input is
// a terminal (a console), the prompt goes to standard error and what is
// typed is not shown; otherwise the line is read as it comes (a pipe).
// Fails at the end of input.
errx::Result<std::string> ReadSecretLine(std::string_view prompt);

}  // namespace windowsx

// Tests of the Win32 platform layer run under Wine in CI and on Windows by
// hand. Where Wine differs from Windows, the test checks what Windows does
// and says so when Wine does otherwise. No windows.h here: the platform
// headers name Windows constants that its macros would rewrite.
#pragma once

#include <string>

namespace wintest {

bool UnderWine();
// A name no other run uses: prefix and a random UUID.
std::string Unique(const std::string& prefix);

}  // namespace wintest

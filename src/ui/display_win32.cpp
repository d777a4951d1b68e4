#include "ui/windowed.h"

namespace ui {

// A Windows session always has a desktop to draw on.
std::string DisplayProblem() { return ""; }

}  // namespace ui

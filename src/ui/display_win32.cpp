#include "ui/windowed.h"

namespace ui {

// A Windows session always has a desktop to draw on.
bool HasDisplay() { return true; }

}  // namespace ui

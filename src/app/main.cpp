#include "app/app.h"
#include "x/windowsx/process/process.h"

int main(int argc, char** argv) {
  // Before anything writes: the Windows program has no console of its own.
  windowsx::AttachParentConsole();
  return app::Run(argc, argv);
}

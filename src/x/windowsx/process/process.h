// What the program's entry point needs from the system: the user's temporary
// folder, the termination signals, a private file there and the CPU profiler.
#pragma once

#include <memory>
#include <string>

#include "x/errx/errx.h"
#include "x/syncx/chan.h"

namespace windowsx {

// The user's temporary folder. Windows: GetTempPath (per user). Linux:
// $XDG_RUNTIME_DIR, else $TMPDIR, each only when it is a folder (not a
// link) of the user that group and others cannot write into; else
// /tmp/vantry-desktop-<uid>, made 0700 and checked to be the user's own.
errx::Result<std::string> UserTempDir();

// The termination requests of the process (Linux: SIGINT, SIGTERM; Windows:
// Ctrl+C, Ctrl+Break, closing the console) arrive on the returned queue of
// capacity 1, from the first call on. Repeated requests while one waits
// there are folded into it.
enum class Termination { Interrupt, Terminate };
std::shared_ptr<syncx::Chan<Termination>> NotifyTermination();

// Creates (read-write, truncated, permission bits 0666) the CPU profile file
// and starts profiling into it. The file is refused when reached through a
// final symbolic link or owned by another user.
errx::Error StartCPUProfile(const std::string& path);
// Flushes and stops profiling; nothing to do when it never started.
void StopCPUProfile();
// Set when StartCPUProfile failed because the file could not be created
// (as opposed to the profiler refusing to start).
const errx::Error& ErrProfileFile();

}  // namespace windowsx

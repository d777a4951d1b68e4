// What the program's entry point needs from the system: the parent's console,
// the user's temporary folder, the termination signals, a private file there
// and the CPU profiler.
#pragma once

#include <memory>
#include <string>

#include "x/errx/errx.h"
#include "x/syncx/chan.h"

namespace windowsx {

// Windows: the desktop program is linked for the Windows subsystem, so it
// starts without a console and without standard output or error unless its
// parent handed them over (a redirection). Started from a terminal, it
// attaches to the parent's console and reopens the standard output and error
// that have no handle, so that help, errors and the log still show there.
// Started from Explorer or at login there is no console and nothing changes.
// Call it first, before anything writes or keeps a standard handle, and
// before NotifyTermination (attaching resets the console's control handlers).
// Linux: nothing to do.
void AttachParentConsole();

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
// StartCPUProfile's answer where the build has no profiler (Windows); the
// file is not created then.
const errx::Error& ErrProfilerUnavailable();

}  // namespace windowsx

// The relaunch helper mode: starts a fresh shell after the watchdog's shell restart.
#pragma once

namespace halvoran::desktop {

// Returns the process exit code (0 or 1).
int run_relaunch_helper();

}  // namespace halvoran::desktop

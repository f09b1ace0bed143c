// The one flag that says an update install runs in this process. The install flow takes it with
// a compare-and-swap so a second install is refused at once instead of waiting; the start-up
// clean-up looks at it so it never removes what a running install is using.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvoran::updater {

// 0 when no install runs, 1 while one runs. A process that ends through the installer never
// stores 0 again; a fresh process starts at 0.
extern std::atomic<uint8_t> UPDATE_INSTALL_IN_PROGRESS;

// Sets the flag from 0 to 1; false when an install already holds it (the flag is left alone).
bool try_begin_install();
// Stores 0: every way out of an install that set the flag, except the hand-over that ends the
// process.
void end_install();
bool install_in_progress();

}  // namespace halvoran::updater

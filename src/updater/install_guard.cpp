/*
 * Claims, frees and reads one process-wide atomic flag without waiting.
 */
#include "updater/install_guard.h"

namespace halvoran::updater {

std::atomic<uint8_t> UPDATE_INSTALL_IN_PROGRESS{0};

bool try_begin_install() {
    uint8_t idle = 0;
    return UPDATE_INSTALL_IN_PROGRESS.compare_exchange_strong(idle, 1);
}

// The store is unconditional, so a caller that try_begin_install refused would free another
// install's claim.
void end_install() {
    UPDATE_INSTALL_IN_PROGRESS.store(0);
}

bool install_in_progress() {
    return UPDATE_INSTALL_IN_PROGRESS.load() != 0;
}

}  // namespace halvoran::updater

/*
 * Holds the supervision's shared values, which start at zero: stage idle, no probe sent, no
 * recovery made and no sign of life yet.
 */
#include "desktop/renderer_state.h"

#include "core/shell_log.h"

namespace halvoran::desktop {

std::atomic<uint64_t> last_heartbeat_unix{0};
std::atomic<uint64_t> last_probe_unix{0};
std::atomic<uint64_t> last_recovery_unix{0};
std::atomic<uint8_t> recovery_stage{0};
std::atomic<uint64_t> watchdog_reload_count{0};
std::atomic<uint64_t> watchdog_restart_count{0};

void note_renderer_sign_of_life() {
    last_heartbeat_unix.store(core::unix_time_secs());
}

}  // namespace halvoran::desktop

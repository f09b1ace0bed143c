// The renderer supervision's process-wide values: the web UI's last sign of life and the
// watchdog's stage and counters, read by diagnostics.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvoran::desktop {

// Unix seconds of the web UI's last sign of life.
extern std::atomic<int64_t> last_heartbeat_unix;

// 0 idle, 1 reloaded, 2 restarted, 3 exhausted.
extern std::atomic<uint8_t> recovery_stage;
extern std::atomic<uint32_t> watchdog_reload_count;
extern std::atomic<uint32_t> watchdog_restart_count;

inline constexpr uint8_t RECOVERY_EXHAUSTED = 3;

}  // namespace halvoran::desktop

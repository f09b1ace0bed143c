// The renderer supervision's process-wide values: the web UI's last sign of life and the
// watchdog's probe, stage and counters. The event loop and the liveness-probe thread share
// them; each is read and written on its own, so no ordering between them is needed.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvoran::desktop {

enum class RecoveryStage : uint8_t { idle = 0, reloaded = 1, restarted = 2, exhausted = 3 };

// Unix seconds of the web UI's last sign of life: supervision start, a heartbeat, an accepted
// renderer report, a creation of the main window, and the watchdog's own recovery steps.
extern std::atomic<uint64_t> last_heartbeat_unix;
// Unix seconds of the last liveness probe; 0 = none outstanding since the last reload.
extern std::atomic<uint64_t> last_probe_unix;
// Unix seconds of the last recovery step; 0 = none.
extern std::atomic<uint64_t> last_recovery_unix;
// A RecoveryStage.
extern std::atomic<uint8_t> recovery_stage;
// Reloads delivered in this process.
extern std::atomic<uint64_t> watchdog_reload_count;
// 1 when this process was started by the watchdog's shell restart (a fresh marker at start).
extern std::atomic<uint64_t> watchdog_restart_count;

inline constexpr uint8_t RECOVERY_EXHAUSTED = static_cast<uint8_t>(RecoveryStage::exhausted);

inline RecoveryStage current_recovery_stage() {
    const auto stage = recovery_stage.load();
    return stage <= RECOVERY_EXHAUSTED ? static_cast<RecoveryStage>(stage)
                                       : RecoveryStage::exhausted;
}
inline void set_recovery_stage(RecoveryStage stage) {
    recovery_stage.store(static_cast<uint8_t>(stage));
}

// A sign of life now, by the wall clock (0 before 1970).
void note_renderer_sign_of_life();

}  // namespace halvoran::desktop

// The renderer watchdog: notices a main-window page that stopped giving signs of life, asks it
// directly, reloads it once and, if that does not help, restarts the whole shell once through
// the relaunch helper. A marker file carries the restart budget across the restart; a healthy
// minute renews the budget. A page whose web process ends is recovered by the same steps at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/renderer_state.h"
#include "platform/window.h"

namespace halvoran::desktop {

inline constexpr uint64_t PROBE_PERIOD_SECS = 5;
inline constexpr uint64_t HEARTBEAT_STALE_SECS = 20;
inline constexpr uint64_t PROBE_TIMEOUT_SECS = 10;
inline constexpr uint64_t PROBE_ANSWER_MAX_AGE_SECS = 300;
inline constexpr uint64_t RECOVERY_HEALTHY_SECS = 60;
inline constexpr uint64_t RESTART_MARKER_MAX_AGE_SECS = 300;
inline constexpr uint64_t RESTART_MARKER_MAX_SKEW_SECS = 30;
inline constexpr int RENDERER_RESTART_EXIT_CODE = 2147483647;
inline constexpr std::string_view RENDERER_PING_SCRIPT =
    "window.__halvoranPing && window.__halvoranPing()";
inline constexpr std::string_view RESTART_MARKER_FILE_NAME = "renderer-restart.marker";
// A marker is one decimal number; anything longer than this is not one of ours.
inline constexpr size_t RESTART_MARKER_MAX_BYTES = 4096; /* 4 KiB */

// What one cycle of the probe thread reads, all in whole Unix seconds.
struct WatchdogReading {
    uint64_t now = 0;
    uint64_t heartbeat = 0;  // last sign of life
    uint64_t probe = 0;      // last probe, 0 for none
    RecoveryStage stage = RecoveryStage::idle;
    uint64_t recovery = 0;  // last recovery step, 0 for none
    bool visible = false;   // the main window exists and is visible
};

enum class WatchdogAction : uint8_t { nothing, complete_recovery, probe, escalate };

// The decision of one cycle. A probe counts as answered by a sign of life at most 10 s after
// it, while it is younger than 300 s. A stale heartbeat with a probe out for 10 s or more that
// nothing answered escalates at once, also when signs of life came later than 10 s after the
// probe and then stopped; only an answered probe that has grown 300 s old earns a new probe.
WatchdogAction decide_watchdog_cycle(const WatchdogReading& reading);

// The marker's number: white space trimmed at both ends, an optional "+", then decimal digits
// that fit 64 bits, and nothing else.
std::optional<uint64_t> parse_restart_marker(std::string_view text);
// Fresh: at most 300 s old and at most 30 s in the future.
bool restart_marker_is_fresh(uint64_t marked_unix, uint64_t now_unix);

// What the watchdog does to the world outside its own state; tests replace parts of it.
struct WatchdogEffects {
    std::function<uint64_t()> clock;
    std::function<void(std::string_view level, std::string_view event, std::string_view message)>
        log;
    std::function<std::optional<std::filesystem::path>()> log_dir;
    std::function<std::expected<void, std::string>(uint64_t unix_secs)> write_window_handoff;
    std::function<std::expected<void, std::string>()> spawn_relaunch_helper;
    // When the exit request cannot be delivered: flush and end the process at once.
    std::function<void(int code)> end_process_now;
};
WatchdogEffects default_watchdog_effects();
// Replaces the effects for everything that follows (tests).
void set_watchdog_effects(WatchdogEffects effects);

// The application log directory joined with the marker's name.
std::expected<std::filesystem::path, std::string> restart_marker_path();
// The decimal seconds and a line feed, written whole; the directory is created when missing.
std::expected<void, std::string> write_restart_marker(uint64_t unix_secs);
// Deletes the marker; a failure other than "not found" is logged.
void clear_restart_marker();
// The window hand-off of a recovery restart: the window as it is now, origin "recovery".
std::expected<void, std::string> write_recovery_window_handoff(uint64_t unix_secs);

// Set-up: a fresh heartbeat, the marker's budget, and the probe thread. Fails only when the
// thread cannot be started.
std::expected<void, std::string> start_renderer_supervision();

// The pieces of supervision, run by set-up and the probe thread; tests call them directly.
void evaluate_restart_marker();
void run_watchdog_cycle();
void recover_ended_renderer(const std::string& reason);

// The native command: a sign of life now.
void renderer_heartbeat();

// The main window's web process ended by itself: logged and recovered on the probe thread at
// once, whatever the heartbeat says. Installed on every main window.
void on_main_window_web_process_ended(const std::string& reason);

// A presentation of the main window: a page whose web process has ended (the recovery budget
// was spent) comes back with a reload. Main thread.
void revive_ended_page(platform::Window& window);

}  // namespace halvoran::desktop

// The traffic monitor: a thread that reads the background service's status file once a second,
// turns its byte counters into the tray's download and upload rates, sets the tray state from
// the file while no main window exists, and keeps the shell's process id in a small file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/traffic_rates.h"
#include "desktop/tray.h"

namespace halvoran::desktop {

inline constexpr std::string_view DAEMON_STATUS_FILE_NAME = "daemon-status.json";
inline constexpr std::string_view TRAFFIC_MONITOR_PID_FILE_NAME = "desktop-traffic-monitor";
inline constexpr int TRAFFIC_MONITOR_PERIOD_SECS = 1;
inline constexpr int64_t PID_FILE_REWRITE_SECS = 3;
// Only a status file written less than this long ago describes the service as it is now.
inline constexpr int64_t SNAPSHOT_MAX_AGE_SECS = 6;
inline constexpr double RATE_MIN_INTERVAL_SECS = 0.25;
// The service's status is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t STATUS_FILE_MAX_BYTES = 1024 * 1024; /* 1 MiB */

// The part of "daemon-status.json" the shell reads (the service writes it; the shell never does).
struct TrayTrafficSnapshot {
    std::string instance_id;
    int64_t written_at_unix = 0;
    std::string connection_state;
    std::string network_access;
    std::string captive_portal_url;
    uint64_t tunnel_rx_bytes = 0;
    uint64_t tunnel_tx_bytes = 0;
    uint64_t public_exit_rx_bytes = 0;
    uint64_t public_exit_tx_bytes = 0;
    bool operator==(const TrayTrafficSnapshot&) const = default;
};

// An object, or an array of the nine values in field order. Unknown keys are skipped; a
// repeated key (at any depth), a missing required key or a value of the wrong type fails.
std::expected<TrayTrafficSnapshot, std::string> parse_tray_traffic_snapshot(std::string_view text);

// Written less than 6 seconds before `now_unix`; one written after it counts as just written.
// A written time below 1 counts as 0; with a `now_unix` of 0 (a clock before 1970) every
// snapshot counts as fresh.
bool snapshot_is_fresh(int64_t written_at_unix, uint64_t now_unix);

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct TrafficSample {
    std::string instance_id;
    MonotonicInstant sampled_at;
    uint64_t tunnel_rx_bytes = 0;
    uint64_t tunnel_tx_bytes = 0;
    uint64_t public_exit_rx_bytes = 0;
    uint64_t public_exit_tx_bytes = 0;
};

// The sample of a fresh, connected snapshot whose summed counters fit in 64 bits.
std::optional<TrafficSample> traffic_sample(const TrayTrafficSnapshot& snapshot,
                                            MonotonicInstant at, uint64_t now_unix);

// Rates against the sample kept in `previous`, which always ends up holding `current`. A
// rate needs the same service instance, no counter going down, at least 0.25 s between the
// samples and no overflow; anything else makes `current` a new baseline.
std::optional<TransferRates> sample_traffic_rates(std::optional<TrafficSample>& previous,
                                                  std::optional<TrafficSample> current);

// The tray state the file asks for while no main window exists, and whether a Wi-Fi sign-in
// needs the (hidden) main window so its page can run the sign-in flow.
struct FileTrayState {
    uint8_t state = 0;
    bool open_window_for_sign_in = false;
    bool operator==(const FileTrayState&) const = default;
};
// `fresh_snapshot` is none when the file was missing, unreadable or not fresh.
FileTrayState file_tray_state(const std::optional<TrayTrafficSnapshot>& fresh_snapshot);

// Whether a cycle must hand the file's state to the main thread: when it differs from the tray
// state of the moment, or when the network waits for a Wi-Fi sign-in. A state that stands still
// is not posted again, so an idle shell's main loop is not woken every second for nothing.
// Without a main window only the file's posts change the tray state, so a skipped post never
// loses a change; with one, the main thread leaves the state to the page as before.
bool file_tray_state_needs_post(const FileTrayState& wanted, uint8_t current_tray_state);

struct FileTrayEffects {
    bool refresh_tray = false;
    bool open_window = false;
    bool operator==(const FileTrayEffects&) const = default;
};
// Main thread: while no main window exists, stores the file's state into `tray_state` and says
// what to do next; once the window exists the web UI owns the tray state and nothing happens.
FileTrayEffects apply_file_tray_state(const FileTrayState& wanted, bool main_window_exists,
                                      std::atomic<uint8_t>& tray_state);

// Writes `pid` in decimal, without a newline, creating the file with mode 0600 or truncating
// it in place. A link, or anything but a regular file, at `path` is refused.
std::expected<void, std::string> write_pid_file(const std::filesystem::path& path, long pid);

// Reads a whole regular file of at most STATUS_FILE_MAX_BYTES.
std::expected<std::string, std::string> read_status_file(const std::filesystem::path& path);

// What one cycle uses from the outside; tests replace any of them.
struct TrafficMonitorHooks {
    std::function<MonotonicInstant()> monotonic_now;
    std::function<uint64_t()> unix_now;  // 0 before 1970
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>
        read_status;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> write_pid;
    // Called when the file's state needs the main thread (file_tray_state_needs_post); the real
    // one hands the state to it.
    std::function<void(const FileTrayState&)> post_file_tray_state;
    // Called when the speed line changed.
    std::function<void(std::string)> post_speed_text;
};
// The real clocks, files, process id and main-thread posts.
TrafficMonitorHooks live_traffic_monitor_hooks();

// One monitor's loop state; run_cycle is one pass of the loop without its sleep.
class TrafficMonitor {
  public:
    // `tray_state` is only read here: the main thread stores into it.
    TrafficMonitor(std::filesystem::path state_dir, TrafficMonitorHooks hooks,
                   TrafficRates& rates = traffic_rates,
                   const std::atomic<uint8_t>& tray_state = tray_connection_state);
    void run_cycle();

  private:
    void rewrite_pid_file_when_due(MonotonicInstant now);

    std::filesystem::path status_path_;
    std::filesystem::path pid_path_;
    TrafficMonitorHooks hooks_;
    TrafficRates& rates_;
    const std::atomic<uint8_t>& tray_state_;
    std::optional<TrafficSample> previous_;
    std::optional<MonotonicInstant> last_pid_write_;  // none: write on the next cycle
    std::string last_speed_text_;
};

// Starts the monitor's thread for the command-line program's state directory; it runs until
// the process ends.
void start_traffic_monitor(const std::string& state_dir);

}  // namespace halvoran::desktop

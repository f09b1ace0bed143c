/*
 * Turns the service's status file into a tray state and transfer rates, one pass at a time on a
 * detached thread. A pass reads and parses the text, drops a stale snapshot, derives the wanted
 * tray state and a counter sample from what is left, and compares that sample with the one before
 * it. A file that cannot be read or parsed ends up as no snapshot, which means not connected and
 * rates unknown. The monitor's thread only reads the tray state; a new one travels as a posted
 * closure to the main thread, which looks for a window before storing it.
 */
#include "desktop/traffic_monitor.h"

#include <cstdio>
#include <cstdlib>

#include <cmath>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "core/shell_log.h"
#include "core/strict_json.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "desktop/tray_model.h"
#include "platform/event_loop.h"
#include "platform/process_info.h"

namespace halvoran::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the status file reader -------------------------------------------------------------

std::optional<std::string> as_text(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The unsigned case comes first because is_number_integer is also true for unsigned values:
// without it, 9223372036854775808 would reach get<int64_t> and come out negative. A number with a
// fraction part, even 5.0, is stored as floating point and gives nothing.
std::optional<int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<uint64_t> as_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        // "-0" is stored as a signed zero; every other signed value here is negative.
        const auto i = v.get<int64_t>();
        // Without this test a -5 would convert to 18446744073709551611 and pass as a huge counter.
        if (i < 0) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

// An empty `value` is how the readers above report a wrong type; `out` then keeps what it had and
// the false travels up to the parser, which names the field.
template <typename T>
bool put(std::optional<T> value, T& out) {
    if (!value) return false;
    out = std::move(*value);
    return true;
}

using Snapshot = TrayTrafficSnapshot;
using Setter = bool (*)(Snapshot&, const json&);

// One row serves both forms of the document: the array form goes by the row's position and ignores
// `required`, the object form looks the row up by `name`. Reordering rows therefore changes what
// an array means.
struct Field {
    std::string_view name;
    bool required;
    Setter set;
};

// In the order of the array form.
const Field SNAPSHOT_FIELDS[] = {
    {"instance_id", true,
     [](Snapshot& s, const json& v) { return put(as_text(v), s.instance_id); }},
    {"written_at_unix", true,
     [](Snapshot& s, const json& v) { return put(as_i64(v), s.written_at_unix); }},
    {"connection_state", true,
     [](Snapshot& s, const json& v) { return put(as_text(v), s.connection_state); }},
    {"network_access", false,
     [](Snapshot& s, const json& v) { return put(as_text(v), s.network_access); }},
    {"captive_portal_url", false,
     [](Snapshot& s, const json& v) { return put(as_text(v), s.captive_portal_url); }},
    {"tunnel_rx_bytes", true,
     [](Snapshot& s, const json& v) { return put(as_u64(v), s.tunnel_rx_bytes); }},
    {"tunnel_tx_bytes", true,
     [](Snapshot& s, const json& v) { return put(as_u64(v), s.tunnel_tx_bytes); }},
    {"public_exit_rx_bytes", false,
     [](Snapshot& s, const json& v) { return put(as_u64(v), s.public_exit_rx_bytes); }},
    {"public_exit_tx_bytes", false,
     [](Snapshot& s, const json& v) { return put(as_u64(v), s.public_exit_tx_bytes); }},
};


// `sum` is written even on overflow, with the wrapped value, so it may be used only when this
// returns true.
bool add_fits(uint64_t a, uint64_t b, uint64_t& sum) {
    return !__builtin_add_overflow(a, b, &sum);
}

// Example: 1500 bytes in 0.4 s give 3750; 1 byte in 3 s gives 0.33, which rounds to 0.
uint64_t per_second(uint64_t bytes, double seconds) {
    // std::round takes halves away from zero; the casts saturate.
    const double rate = std::round(static_cast<double>(bytes) / seconds);
    // Written as a negated comparison so that a NaN also ends here.
    if (!(rate > 0)) return 0;
    // Casting a double of 2^64 or more to uint64_t is undefined, so the bound is tested first.
    // UINT64_MAX itself has no exact double, hence the power of two.
    if (rate >= 18446744073709551616.0 /* 2^64 */) return UINT64_MAX;
    return static_cast<uint64_t>(rate);
}

std::optional<TransferRates> rates_between(const TrafficSample& p, const TrafficSample& c) {
    if (c.instance_id != p.instance_id) return std::nullopt;  // the service restarted
    // This must stay ahead of the subtractions below: they are unsigned, and a counter that went
    // down would wrap to an enormous difference.
    if (c.tunnel_rx_bytes < p.tunnel_rx_bytes || c.tunnel_tx_bytes < p.tunnel_tx_bytes ||
        c.public_exit_rx_bytes < p.public_exit_rx_bytes ||
        c.public_exit_tx_bytes < p.public_exit_tx_bytes) {
        return std::nullopt;  // a counter was reset
    }
    const double dt = std::chrono::duration<double>(c.sampled_at - p.sampled_at).count();
    // Over a very short interval a small burst looks like a high rate: 1000 bytes in 0.01 s would
    // read as 100000 per second.
    if (!(dt >= RATE_MIN_INTERVAL_SECS)) return std::nullopt;
    uint64_t rx = 0;
    uint64_t tx = 0;
    // Each direction adds the tunnel's growth to the public exit's. Example: tunnel 1000 to 4000
    // and exit 500 to 1500 over 2 s make 4000 bytes, a rate of 2000.
    if (!add_fits(c.tunnel_rx_bytes - p.tunnel_rx_bytes,
                  c.public_exit_rx_bytes - p.public_exit_rx_bytes, rx) ||
        !add_fits(c.tunnel_tx_bytes - p.tunnel_tx_bytes,
                  c.public_exit_tx_bytes - p.public_exit_tx_bytes, tx)) {
        return std::nullopt;
    }
    return TransferRates{per_second(rx, dt), per_second(tx, dt)};
}

// Main thread. The window check and the state store happen together here, on the thread
// where the window is created and where the web UI's pushes land, so the file can never
// overwrite a state that a running page has already pushed.
void apply_file_tray_state_on_main(const FileTrayState& wanted) {
    const auto effects =
        apply_file_tray_state(wanted, find_main_window() != nullptr, tray_connection_state);
    // The state is stored by now, which matters because refresh_tray_if_changed takes it from
    // tray_connection_state, not from an argument.
    if (effects.refresh_tray) refresh_tray_if_changed();
    if (effects.open_window) ensure_main_window_for_captive_portal();
}

// The monitor lives outside the loop so that the previous sample and the last speed text survive
// from pass to pass. The sleep comes on top of the time a pass takes, so passes are a little over
// the period apart; rates divide by the measured time, not by the period.
[[noreturn]] void traffic_monitor_loop(const fs::path& state_dir) {
    TrafficMonitor monitor(state_dir, live_traffic_monitor_hooks());
    for (;;) {
        monitor.run_cycle();
        std::this_thread::sleep_for(std::chrono::seconds(TRAFFIC_MONITOR_PERIOD_SECS));
    }
}

}  // namespace

std::expected<TrayTrafficSnapshot, std::string> parse_tray_traffic_snapshot(std::string_view text) {
    auto document = core::parse_without_repeated_keys(text);
    if (!document) return std::unexpected(document.error());

    TrayTrafficSnapshot snapshot;
    if (document->is_array()) {
        // The array form has no way to leave a value out, so the optional fields must be present
        // here too.
        if (document->size() != std::size(SNAPSHOT_FIELDS)) {
            return std::unexpected(fmt::format("an array of {} values, not {}",
                                               std::size(SNAPSHOT_FIELDS), document->size()));
        }
        for (std::size_t i = 0; i < std::size(SNAPSHOT_FIELDS); ++i) {
            if (!SNAPSHOT_FIELDS[i].set(snapshot, (*document)[i])) {
                return std::unexpected(
                    fmt::format("{} has the wrong type", SNAPSHOT_FIELDS[i].name));
            }
        }
        return snapshot;
    }
    if (!document->is_object()) return std::unexpected("neither an object nor an array");
    for (const auto& field : SNAPSHOT_FIELDS) {
        const auto found = document->find(field.name);
        if (found == document->end()) {
            if (field.required) return std::unexpected(fmt::format("{} is missing", field.name));
            // A missing optional key leaves the default, an empty text or 0. A key that is present
            // with null is not missing: it fails below as a wrong type.
            continue;
        }
        if (!field.set(snapshot, *found)) {
            return std::unexpected(fmt::format("{} has the wrong type", field.name));
        }
    }
    return snapshot;
}

bool snapshot_is_fresh(int64_t written_at_unix, uint64_t now_unix) {
    // A clock before 1970 cannot date the file, and the service writing it is the better
    // witness than a clock that is plainly wrong.
    if (now_unix == 0) return true;
    // Clamping before the cast matters: -1 cast directly would become the largest uint64_t, look
    // like a date ahead of the clock and count as fresh.
    const uint64_t written = written_at_unix < 1 ? 0 : static_cast<uint64_t>(written_at_unix);
    // A file dated ahead of the clock is as new as a file can be: the service's clock and ours
    // disagree, or ours was set back, and the service did write it. Its age counts as 0.
    const uint64_t age = written > now_unix ? 0 : now_unix - written;
    // The limit itself is already too old: written at 100, a snapshot is fresh at 105 and stale at
    // 106.
    return age < static_cast<uint64_t>(SNAPSHOT_MAX_AGE_SECS);
}

std::optional<TrafficSample> traffic_sample(const TrayTrafficSnapshot& snapshot,
                                            MonotonicInstant at, uint64_t now_unix) {
    if (snapshot.connection_state != "connected") return std::nullopt;
    if (!snapshot_is_fresh(snapshot.written_at_unix, now_unix)) return std::nullopt;
    // Only the overflow answer is wanted; the sum is discarded and the sample keeps the four
    // counters apart, so that each can be checked for a reset.
    uint64_t sum = 0;
    if (!add_fits(snapshot.tunnel_rx_bytes, snapshot.public_exit_rx_bytes, sum) ||
        !add_fits(snapshot.tunnel_tx_bytes, snapshot.public_exit_tx_bytes, sum)) {
        return std::nullopt;
    }
    return TrafficSample{snapshot.instance_id,          at,
                         snapshot.tunnel_rx_bytes,      snapshot.tunnel_tx_bytes,
                         snapshot.public_exit_rx_bytes, snapshot.public_exit_tx_bytes};
}

std::optional<TransferRates> sample_traffic_rates(std::optional<TrafficSample>& previous,
                                                  std::optional<TrafficSample> current) {
    // A gap drops the baseline, so traffic is not averaged across it. With samples at seconds 1
    // and 2, none at 3, and samples again at 4 and 5, second 4 yields no rate and second 5 is
    // measured against 4.
    if (!current) {
        previous.reset();
        return std::nullopt;
    }
    std::optional<TransferRates> rates;
    if (previous) rates = rates_between(*previous, *current);
    // Must follow the comparison, since it overwrites the old sample and empties `current`. It
    // runs even when no rate came out, which is what makes a restarted service or a reset counter
    // the new baseline.
    previous = std::move(current);
    return rates;
}

FileTrayState file_tray_state(const std::optional<TrayTrafficSnapshot>& fresh_snapshot) {
    if (!fresh_snapshot) return {TRAY_STATE_NOT_CONNECTED, false};
    const auto& s = *fresh_snapshot;
    // Tested before the connection state, so a captive network wins even over "connected". Without
    // a portal address the tray still shows the captive state, but no window is asked for.
    if (s.network_access == "captive") return {TRAY_STATE_CAPTIVE, !s.captive_portal_url.empty()};
    if (s.connection_state == "reconnecting") return {TRAY_STATE_RECONNECTING, false};
    if (s.connection_state == "connecting") return {TRAY_STATE_CONNECTING, false};
    if (s.connection_state == "connected") return {TRAY_STATE_CONNECTED, false};
    return {TRAY_STATE_NOT_CONNECTED, false};
}

bool file_tray_state_needs_post(const FileTrayState& wanted, uint8_t current_tray_state) {
    // The first test repeats the request on each cycle while a sign-in is pending, even when the
    // tray already shows the captive state. This function does not know about windows;
    // apply_file_tray_state drops the post when one exists.
    return wanted.open_window_for_sign_in || wanted.state != current_tray_state;
}

FileTrayEffects apply_file_tray_state(const FileTrayState& wanted, bool main_window_exists,
                                      std::atomic<uint8_t>& tray_state) {
    if (main_window_exists) return {};
    // The exchange yields the old value in the same step, so a refresh is asked for only on a real
    // change, while the window request passes through regardless.
    const uint8_t old = tray_state.exchange(wanted.state);
    return {old != wanted.state, wanted.open_window_for_sign_in};
}

std::expected<void, std::string> write_pid_file(const fs::path& path, long pid) {
    // No link is followed, and the non-blocking open keeps a planted FIFO from stalling the
    // monitor; only a regular file is written.
    auto fd = core::open_file(path, core::FileOpen::create_private);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = core::write_all(*fd, fmt::format("{}", pid)); !written) {
        return std::unexpected(written.error());
    }
    // The outcome of the close counts as well: an error it reports makes the whole write a
    // failure, and the monitor then tries again on its next cycle.
    return core::close_file(*fd);
}

std::expected<std::string, std::string> read_status_file(const fs::path& path) {
    return core::read_regular_file(path, STATUS_FILE_MAX_BYTES);
}

TrafficMonitorHooks live_traffic_monitor_hooks() {
    TrafficMonitorHooks hooks;
    hooks.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    hooks.unix_now = [] { return core::unix_time_secs(); };
    hooks.read_status = read_status_file;
    hooks.write_pid = [pid = platform::process_id()](const fs::path& path) {
        return write_pid_file(path, pid);
    };
    hooks.post_file_tray_state = [](const FileTrayState& wanted) {
        // The closure takes a copy, because `wanted` refers to a local of run_cycle that may be
        // gone when the main thread gets to it.
        platform::post_to_main([wanted] { apply_file_tray_state_on_main(wanted); });
    };
    hooks.post_speed_text = [](std::string text) { post_speed_text(std::move(text)); };
    return hooks;
}

// `rates` and `tray_state` are kept as references and must outlive the monitor; the defaults are
// process-wide objects.
TrafficMonitor::TrafficMonitor(fs::path state_dir, TrafficMonitorHooks hooks, TrafficRates& rates,
                               const std::atomic<uint8_t>& tray_state)
    : status_path_(state_dir / core::path_from_text(DAEMON_STATUS_FILE_NAME)),
      pid_path_(state_dir / core::path_from_text(TRAFFIC_MONITOR_PID_FILE_NAME)),
      hooks_(std::move(hooks)),
      rates_(rates),
      tray_state_(tray_state) {}

void TrafficMonitor::rewrite_pid_file_when_due(MonotonicInstant now) {
    // The cast cuts off fractions, so 2.9 s counts as 2 and is still too early; the file is due
    // from 3.0 s on.
    if (last_pid_write_ &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_pid_write_).count() <
            PID_FILE_REWRITE_SECS) {
        return;
    }
    // A failed write is tried again on the next cycle.
    if (hooks_.write_pid(pid_path_)) last_pid_write_ = now;
}

void TrafficMonitor::run_cycle() {
    // One instant, taken before the file is read, serves both the process id timer and the
    // sample's time.
    const MonotonicInstant now = hooks_.monotonic_now();
    rewrite_pid_file_when_due(now);

    std::optional<TrayTrafficSnapshot> snapshot;
    if (auto text = hooks_.read_status(status_path_)) {
        if (auto parsed = parse_tray_traffic_snapshot(*text)) snapshot = std::move(*parsed);
    }
    // A file the service stopped writing says nothing about the service now: the tray must not
    // keep showing "Connected" after the service died.
    const uint64_t now_unix = hooks_.unix_now();
    if (snapshot && !snapshot_is_fresh(snapshot->written_at_unix, now_unix)) snapshot.reset();

    const auto wanted = file_tray_state(snapshot);
    // The tray state can change between this load and the main thread's turn; that is harmless
    // because the decision is made again there.
    if (file_tray_state_needs_post(wanted, tray_state_.load())) hooks_.post_file_tray_state(wanted);

    std::optional<TrafficSample> sample;
    if (snapshot) sample = traffic_sample(*snapshot, now, now_unix);
    if (auto rates = sample_traffic_rates(previous_, std::move(sample))) {
        rates_.store(*rates);
    } else {
        rates_.mark_unknown();
    }

    // Has to come after the store or mark_unknown above, since it formats what `rates_` holds now.
    auto text = format_speed_text(rates_);
    if (text != last_speed_text_) {
        // Copied first, because the next line moves `text` away.
        last_speed_text_ = text;
        hooks_.post_speed_text(std::move(text));
    }
}

// Two failures are caught apart: the inner handlers keep an exception from leaving the thread
// function, which would call std::terminate, and the outer one covers a thread that could not be
// created. The path is converted on the caller's thread, so the new thread does not depend on
// `state_dir` staying alive.
void start_traffic_monitor(const std::string& state_dir) {
    try {
        std::thread([dir = core::path_from_text(state_dir)] {
            try {
                traffic_monitor_loop(dir);
            } catch (const std::exception& e) {
                core::report_panic("traffic monitor", e.what());
            } catch (...) {
                core::report_panic("traffic monitor", "unknown exception");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // A process that cannot start a thread cannot run the shell either.
        std::fprintf(stderr, "fatal error: failed to spawn thread: %s\n", e.what());
        // std::_Exit runs no destructors or exit handlers and need not flush stdio, so the
        // buffered output is written out first.
        std::fflush(nullptr);
        std::_Exit(101);
    }
}

}  // namespace halvoran::desktop

// The reader of the background service's "daemon-status.json", alone and inside the traffic
// monitor's cycle. The input is one file content per cycle, separated by NUL bytes (a status
// file is JSON text, which never holds one); the clocks move one second per cycle from the
// time the seeds were written, so fresh snapshots reach the rate arithmetic.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log_scrub.h"
#include "desktop/traffic_monitor.h"
#include "desktop/tray_model.h"
#include "fuzz_support.h"

using namespace halvoran;
using namespace halvoran::desktop;

namespace {

constexpr size_t MAX_CYCLES = 16;
constexpr uint64_t FIRST_UNIX_SECS = 1'700'000'000;

// The object form of a snapshot, every key written.
std::string object_text(const TrayTrafficSnapshot& s) {
    nlohmann::ordered_json j;
    j["instance_id"] = s.instance_id;
    j["written_at_unix"] = s.written_at_unix;
    j["connection_state"] = s.connection_state;
    j["network_access"] = s.network_access;
    j["captive_portal_url"] = s.captive_portal_url;
    j["tunnel_rx_bytes"] = s.tunnel_rx_bytes;
    j["tunnel_tx_bytes"] = s.tunnel_tx_bytes;
    j["public_exit_rx_bytes"] = s.public_exit_rx_bytes;
    j["public_exit_tx_bytes"] = s.public_exit_tx_bytes;
    return j.dump();
}

std::string array_text(const TrayTrafficSnapshot& s) {
    const auto object = nlohmann::ordered_json::parse(object_text(s));
    auto array = nlohmann::ordered_json::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    return array.dump();
}

void check_reader(std::string_view text) {
    const auto parsed = parse_tray_traffic_snapshot(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return;
    }
    // Both forms of what was read carry the same snapshot.
    const auto from_object = parse_tray_traffic_snapshot(object_text(*parsed));
    FUZZ_CHECK(from_object.has_value() && *from_object == *parsed);
    const auto from_array = parse_tray_traffic_snapshot(array_text(*parsed));
    FUZZ_CHECK(from_array.has_value() && *from_array == *parsed);

    const auto wanted = file_tray_state(*parsed);
    FUZZ_CHECK(wanted.state <= TRAY_STATE_RECONNECTING);
    FUZZ_CHECK(!wanted.open_window_for_sign_in || wanted.state == TRAY_STATE_CAPTIVE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto files = fuzz::split_on_nul(fuzz::as_text(data, size));
    if (files.size() > MAX_CYCLES) return -1;  // not kept in the corpus
    for (const auto& file : files) check_reader(file);

    MonotonicInstant mono{std::chrono::hours(1000)};
    uint64_t unix_now = FIRST_UNIX_SECS;
    size_t cycle = 0;
    std::string last_speed_text;
    int speed_posts = 0;

    TrafficMonitorHooks hooks;
    hooks.monotonic_now = [&] { return mono; };
    hooks.unix_now = [&] { return unix_now; };
    hooks.read_status = [&](const std::filesystem::path&) -> std::expected<std::string, std::string> {
        return files[cycle];
    };
    hooks.write_pid = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return {};
    };
    hooks.post_file_tray_state = [](const FileTrayState& wanted) {
        FUZZ_CHECK(wanted.state <= TRAY_STATE_RECONNECTING);
    };
    hooks.post_speed_text = [&](std::string text) {
        FUZZ_CHECK(text != last_speed_text);
        FUZZ_CHECK(core::is_valid_utf8(text));
        last_speed_text = std::move(text);
        ++speed_posts;
    };

    TrafficRates rates;
    TrafficMonitor monitor("/nonexistent-state", hooks, rates);
    for (cycle = 0; cycle < files.size(); ++cycle) {
        monitor.run_cycle();
        // The first cycle has no earlier sample to measure against.
        if (cycle == 0) FUZZ_CHECK(!rates.load().has_value());
        mono += std::chrono::seconds(1);
        ++unix_now;
    }
    FUZZ_CHECK(speed_posts <= static_cast<int>(files.size()));
    return 0;
}

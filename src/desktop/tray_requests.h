// The tray's Connect, Disconnect and Quit choices as requests to the web UI, which owns the
// connection: each is a time-stamped slot, the main window is brought forward and an event is
// emitted; the web UI takes the request with a command and acts only while it is fresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/shell_log.h"
#include "services/result_records.h"

namespace halvoran::desktop {

// A request is honoured while it is 0 to 90 whole seconds old.
inline constexpr uint64_t STALE_TRAY_REQUEST_SECS = 91;

// Unix seconds of the pending request, 0 for none.
extern std::atomic<uint64_t> tray_connect_request_time;
extern std::atomic<uint64_t> tray_disconnect_request_time;
// The pending Disconnect also asks to quit afterwards.
extern std::atomic<bool> tray_disconnect_quit;

// Fresh: 1 <= stamp <= now and now - stamp < 91. A `now` of 0 (a clock before 1970) makes
// every stamp stale.
bool tray_request_fresh(uint64_t stamp_unix, uint64_t now_unix);

// Main thread: record the request, present the main window, emit "connect-requested" or
// "disconnect-requested".
void request_tray_connect(uint64_t now_unix = core::unix_time_secs());
void request_tray_disconnect(bool quit, uint64_t now_unix = core::unix_time_secs());

using TrayRequestLog =
    std::function<void(std::string_view level, std::string_view event, std::string_view message)>;

// Empty the slot and answer whether it held a fresh request; a stale one is logged as a warning.
bool take_tray_connect_request(uint64_t now_unix, const TrayRequestLog& log = core::log_event);
core::TrayDisconnectRequest take_tray_disconnect_request(
    uint64_t now_unix, const TrayRequestLog& log = core::log_event);

}  // namespace halvoran::desktop

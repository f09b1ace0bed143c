#include "desktop/tray_requests.h"

#include "desktop/main_window.h"
#include "platform/application.h"

namespace halvoran::desktop {

std::atomic<uint64_t> tray_connect_request_time{0};
std::atomic<uint64_t> tray_disconnect_request_time{0};
std::atomic<bool> tray_disconnect_quit{false};

namespace {

void emit(const char* event) {
    // A failed emission leaves the request in its slot; the page's start-up take can still
    // collect it while it is fresh.
    if (auto* app = platform::app()) app->emit_event(event, nullptr);
}

}  // namespace

bool tray_request_fresh(uint64_t stamp_unix, uint64_t now_unix) {
    return stamp_unix >= 1 && stamp_unix <= now_unix &&
           now_unix - stamp_unix < STALE_TRAY_REQUEST_SECS;
}

void request_tray_connect(uint64_t now_unix) {
    tray_connect_request_time.store(now_unix);
    present_main_window();
    emit("connect-requested");
}

void request_tray_disconnect(bool quit, uint64_t now_unix) {
    // The flag before the stamp: a take that sees this stamp also sees its flag.
    tray_disconnect_quit.store(quit);
    tray_disconnect_request_time.store(now_unix);
    present_main_window();
    emit("disconnect-requested");
}

bool take_tray_connect_request(uint64_t now_unix, const TrayRequestLog& log) {
    const uint64_t stamp = tray_connect_request_time.exchange(0);
    if (stamp == 0) return false;
    if (tray_request_fresh(stamp, now_unix)) return true;
    log("warn", "connect_request.expired",
        "discarded a stale tray Connect request before renderer handoff");
    return false;
}

core::TrayDisconnectRequest take_tray_disconnect_request(uint64_t now_unix,
                                                          const TrayRequestLog& log) {
    const uint64_t stamp = tray_disconnect_request_time.exchange(0);
    const bool quit = tray_disconnect_quit.exchange(false);
    if (stamp == 0) return {};
    if (tray_request_fresh(stamp, now_unix)) return {.pending = true, .quit = quit};
    log("warn", "disconnect_request.expired",
        "discarded a stale tray Disconnect request before renderer handoff");
    return {};
}

}  // namespace halvoran::desktop

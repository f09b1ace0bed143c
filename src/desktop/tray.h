// The tray icon as the set-up and the commands see it: the shared state bytes, building the icon
// with its menu, and applying the state to the menu, icon and tooltip.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halvoran::desktop {

// 0 not connected, 1 connected, 2 connecting, 3 Wi-Fi sign-in required, 4 reconnecting,
// 5 disconnecting.
extern std::atomic<uint8_t> tray_connection_state;
// The state last applied to the menu and icon; 255 until the set-up applied the first one.
extern std::atomic<uint8_t> applied_tray_state;
// Whether a tray host shows the icon: set by the set-up from the icon it built, then changed when
// a host appears or goes away (a panel that starts late or restarts). The close rules read it at
// each close. The rules while no host is there are at on_host_changed in tray.cpp.
extern std::atomic<bool> tray_available_flag;

struct TrayBuildOutcome {
    bool built = false;
    std::string unavailable_reason;  // why no icon exists, when not built
};

// Builds the icon with its one-item menu on the main thread. An error means the menu or the icon
// image could not be made, which fails the whole start.
std::expected<TrayBuildOutcome, std::string> build_tray_icon();

// The full menu for the current state and language; nothing without an icon.
void build_tray_menu();
void set_tray_icon_and_tooltip(uint8_t state);

// Main thread: rebuilds only when the state differs from the one applied last.
void refresh_tray_if_changed();
// Main thread: rebuilds unconditionally (after a language change).
void refresh_tray();
// Any thread: posts refresh_tray_if_changed to the main thread.
void post_tray_refresh();
// Any thread: posts the new speed line, which replaces the speed item's text in place.
void post_speed_text(std::string text);

// The body of `set_tray_state`: records the web UI's display state and refreshes on the main
// loop. The state is recorded in window-only mode too.
void set_tray_state(std::string_view display_state);

}  // namespace halvoran::desktop

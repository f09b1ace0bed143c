// What the tray shows, decided without touching the platform: the tray state for a display
// state, the menu entries, the tooltip, the icon, the speed line, the rebuild rule and
// what a menu choice does. The tray backends only turn these answers into native calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/traffic_rates.h"

namespace halvoran::desktop {

// Values of the tray state byte; anything else shows as not connected.
inline constexpr uint8_t TRAY_STATE_NOT_CONNECTED = 0;
inline constexpr uint8_t TRAY_STATE_CONNECTED = 1;
inline constexpr uint8_t TRAY_STATE_CONNECTING = 2;
inline constexpr uint8_t TRAY_STATE_CAPTIVE = 3;
inline constexpr uint8_t TRAY_STATE_RECONNECTING = 4;
inline constexpr uint8_t TRAY_STATE_DISCONNECTING = 5;
// The applied state before the first menu was built: differs from every real state.
inline constexpr uint8_t TRAY_STATE_NONE_APPLIED = 255;

// The web UI's display-state names, compared exactly: "connected", "connecting",
// "recovering", "captive", "reconnecting", "disconnecting"; any other text is not connected.
uint8_t tray_state_for_display_state(std::string_view display_state);

// The menu's state line and the tooltip.
std::string_view tray_state_line(uint8_t state, bool zh);
std::string_view tray_tooltip(uint8_t state, bool zh);

enum class TrayIcon : uint8_t { grey, blue, green, orange };
TrayIcon tray_icon_for_state(uint8_t state);
// "tray-grey.png" and so on: the icon's file in icons/.
std::string_view tray_icon_file_name(TrayIcon icon);

// Menu item ids.
inline constexpr std::string_view TRAY_ITEM_STATE = "connection_state_value";
inline constexpr std::string_view TRAY_ITEM_SPEED = "connection_speed_value";
inline constexpr std::string_view TRAY_ITEM_OPEN = "open";
inline constexpr std::string_view TRAY_ITEM_CONNECT = "connect";
inline constexpr std::string_view TRAY_ITEM_DISCONNECT = "disconnect";
inline constexpr std::string_view TRAY_ITEM_VERSION = "version_value";
inline constexpr std::string_view TRAY_ITEM_QUIT = "quit";

struct TrayMenuEntry {
    bool separator = false;
    std::string id;    // empty for a separator
    std::string text;  // platform menu text: "&&" stands for one displayed "&"
    bool enabled = false;
    bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenuModel = std::vector<TrayMenuEntry>;

// Whether a page exists to take the tray's Connect and Disconnect requests (they are carried out
// by the web UI). A shell whose windows host no web view has none.
enum class TrayPage : uint8_t { present, absent };

// The whole menu for one state: state line, speed line, separator, Open, Connect or
// Disconnect, separator, version line, Quit. Without a page the menu offers no request that only
// a page can take: Connect and Disconnect are left out and Quit is "Quit Halvoran" in every state.
TrayMenuModel tray_menu_model(uint8_t state, bool zh, std::string_view version,
                              std::string_view speed_text, TrayPage page = TrayPage::present);

// The text a platform menu displays for a menu text: "&&" shows as "&", and a lone "&" marks
// the next character as the access key and is not shown.
std::string displayed_menu_text(std::string_view menu_text);

// "999 B/s", "1.0 KB/s", "10 KB/s", "1.0 MB/s", "123 MB/s".
std::string format_transfer_rate(uint64_t bytes_per_second);
// "↓ 1.2 MB/s    ↑ 35 KB/s", or "↓ —    ↑ —" while the rates are unknown.
std::string format_speed_text(std::optional<TransferRates> rates);
std::string format_speed_text(const TrafficRates& rates = traffic_rates);

enum class TrayRefresh : uint8_t {
    state,     // a pushed or monitored state: rebuild only when it differs from the applied one
    language,  // the language changed: always rebuild
};
// Records `state` as applied and answers whether the menu, icon and tooltip must be rebuilt.
// The exchange makes concurrent refresh requests for one change rebuild once.
bool tray_rebuild_needed(std::atomic<uint8_t>& applied_state, uint8_t state, TrayRefresh why);

enum class TrayMenuAction : uint8_t {
    none,
    present_main_window,
    request_connect,
    request_disconnect,
    request_disconnect_and_quit,
    exit_now,  // quit with code 0 without asking the web UI
};
// What choosing menu item `id` does in tray state `state` (read at the moment of the choice).
// Without a page Quit ends the shell in every state: there is no page to disconnect first.
TrayMenuAction tray_menu_action(std::string_view id, uint8_t state,
                                TrayPage page = TrayPage::present);

}  // namespace halvoran::desktop

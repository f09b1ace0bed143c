/*
 * Maps a display-state name to a state byte, and that byte to the menu, the tooltip, the icon and
 * the effect of a choice. The menu builder and the action lookup share one test for the connected
 * side, so a label and what it does agree even for an unknown byte. The state is passed in on each
 * call; the one shared value changed here is the applied-state byte that tray_rebuild_needed
 * receives from its caller.
 */
#include "desktop/tray_model.h"

#include <fmt/format.h>

namespace halvoran::desktop {
namespace {

// The views point at string literals, so a line or tooltip handed out from here stays valid for
// the whole run.
struct StateTexts {
    std::string_view line_en;
    std::string_view line_zh;
    std::string_view tooltip_en;
    std::string_view tooltip_zh;
};

const StateTexts& state_texts(uint8_t state) {
    static const StateTexts not_connected{"Not connected", "未连接", "Halvoran — not connected",
                                          "Halvoran — 未连接"};
    // Indexed by the state byte, so the rows must keep the order of the TRAY_STATE_ constants:
    // byte 4 reads "Reconnecting…". A new state needs its row at its own index.
    static const StateTexts table[] = {
        not_connected,
        {"Connected", "已连接", "Halvoran — connected", "Halvoran — 已连接"},
        {"Connecting…", "正在连接…", "Halvoran — connecting…", "Halvoran — 正在连接…"},
        {"Wi-Fi sign-in required", "需要登录 Wi-Fi", "Halvoran — Wi-Fi sign-in required",
         "Halvoran — 需要登录 Wi-Fi"},
        {"Reconnecting…", "正在恢复连接…", "Halvoran — reconnecting…", "Halvoran — 正在恢复连接…"},
        {"Disconnecting…", "正在断开连接…", "Halvoran — disconnecting…",
         "Halvoran — 正在断开连接…"},
    };
    // Bytes 6 to 255 have no row and take the not-connected texts.
    return state < std::size(table) ? table[state] : not_connected;
}

// Relies on the connected-side constants being contiguous, 1 to 5. A state numbered outside that
// range would get Connect and a plain Quit.
bool is_known_connected_state(uint8_t state) {
    return state >= TRAY_STATE_CONNECTED && state <= TRAY_STATE_DISCONNECTING;
}

TrayMenuEntry item(std::string_view id, std::string text, bool enabled) {
    return TrayMenuEntry{false, std::string(id), std::move(text), enabled};
}

TrayMenuEntry separator() {
    return TrayMenuEntry{true, {}, {}, false};
}

}  // namespace

uint8_t tray_state_for_display_state(std::string_view display_state) {
    if (display_state == "connected") return TRAY_STATE_CONNECTED;
    // Both names give byte 2, so going from one to the other does not count as a change that needs
    // a rebuild.
    if (display_state == "connecting" || display_state == "recovering")
        return TRAY_STATE_CONNECTING;
    if (display_state == "captive") return TRAY_STATE_CAPTIVE;
    if (display_state == "reconnecting") return TRAY_STATE_RECONNECTING;
    if (display_state == "disconnecting") return TRAY_STATE_DISCONNECTING;
    return TRAY_STATE_NOT_CONNECTED;
}

std::string_view tray_state_line(uint8_t state, bool zh) {
    const auto& texts = state_texts(state);
    return zh ? texts.line_zh : texts.line_en;
}

std::string_view tray_tooltip(uint8_t state, bool zh) {
    const auto& texts = state_texts(state);
    return zh ? texts.tooltip_zh : texts.tooltip_en;
}

TrayIcon tray_icon_for_state(uint8_t state) {
    switch (state) {
        case TRAY_STATE_CONNECTED:
            return TrayIcon::green;
        case TRAY_STATE_CONNECTING:
        case TRAY_STATE_RECONNECTING:
        case TRAY_STATE_DISCONNECTING:
            return TrayIcon::blue;
        case TRAY_STATE_CAPTIVE:
            return TrayIcon::orange;
        default:
            return TrayIcon::grey;
    }
}

// There is no default label, so a compiler that checks enum switches can point out a new colour
// left unhandled. Grey leaves the switch and takes the final return.
std::string_view tray_icon_file_name(TrayIcon icon) {
    switch (icon) {
        case TrayIcon::blue:
            return "tray-blue.png";
        case TrayIcon::green:
            return "tray-green.png";
        case TrayIcon::orange:
            return "tray-orange.png";
        case TrayIcon::grey:
            break;
    }
    return "tray-grey.png";
}

TrayMenuModel tray_menu_model(uint8_t state, bool zh, std::string_view version,
                              std::string_view speed_text, TrayPage page) {
    // Only the six real states pick the connected-side items; any other byte is shown, and
    // acted on, as not connected.
    const bool active = is_known_connected_state(state);
    // Disconnecting still counts as active, so the items keep their labels, but Disconnect and
    // Quit are greyed while it lasts.
    const bool disconnecting = state == TRAY_STATE_DISCONNECTING;
    auto text = [zh](std::string_view en, std::string_view cn) {
        return std::string(zh ? cn : en);
    };

    TrayMenuModel menu{
        item(TRAY_ITEM_STATE, std::string(tray_state_line(state, zh)), false),
        item(TRAY_ITEM_SPEED, std::string(speed_text), false),
        separator(),
        item(TRAY_ITEM_OPEN, text("Open Halvoran", "打开 Halvoran"), true),
    };
    const bool requests = page == TrayPage::present;
    if (requests) {
        menu.push_back(
            active ? item(TRAY_ITEM_DISCONNECT, text("Disconnect", "断开连接"), !disconnecting)
                   : item(TRAY_ITEM_CONNECT, text("Connect", "连接"), true));
    }
    menu.push_back(separator());
    menu.push_back(
        item(TRAY_ITEM_VERSION, fmt::format("{} {}", zh ? "版本" : "Version", version), false));
    // A single "&" would be taken as an access-key mark, hence the doubled one, shown as
    // "Disconnect & Quit". Without a page the plain Quit is enabled even in state 5, matching
    // exit_now in tray_menu_action.
    menu.push_back(
        active && requests
            ? item(TRAY_ITEM_QUIT, text("Disconnect && Quit", "断开并退出"), !disconnecting)
            : item(TRAY_ITEM_QUIT, text("Quit Halvoran", "退出 Halvoran"), true));
    return menu;
}

// For example "A&&B &C" becomes "A&B C". A lone "&" at the very end is dropped too.
std::string displayed_menu_text(std::string_view menu_text) {
    std::string shown;
    shown.reserve(menu_text.size());
    for (std::size_t i = 0; i < menu_text.size(); ++i) {
        if (menu_text[i] != '&') {
            shown.push_back(menu_text[i]);
        } else if (i + 1 < menu_text.size() && menu_text[i + 1] == '&') {
            shown.push_back('&');
            // Steps over the second "&" of the pair, so that "&&&&" gives two and not three.
            ++i;
        }
    }
    return shown;
}

// Units are powers of 1000. Below ten units one decimal is kept, so 1234 gives "1.2 KB/s"; from
// ten up the integer division drops the rest, so 35999 gives "35 KB/s".
std::string format_transfer_rate(uint64_t n) {
    if (n < 1'000) return fmt::format("{} B/s", n);
    if (n < 10'000) return fmt::format("{:.1f} KB/s", static_cast<double>(n) / 1000.0);
    if (n < 1'000'000) return fmt::format("{} KB/s", n / 1'000);
    if (n < 10'000'000) return fmt::format("{:.1f} MB/s", static_cast<double>(n) / 1'000'000.0);
    return fmt::format("{} MB/s", n / 1'000'000);
}

std::string format_speed_text(std::optional<TransferRates> rates) {
    // Unknown rates show dashes, while a known rate of zero shows "0 B/s".
    if (!rates) return "↓ —    ↑ —";
    return fmt::format("↓ {}    ↑ {}", format_transfer_rate(rates->download),
                       format_transfer_rate(rates->upload));
}

std::string format_speed_text(const TrafficRates& rates) {
    return format_speed_text(rates.load());
}

bool tray_rebuild_needed(std::atomic<uint8_t>& applied_state, uint8_t state, TrayRefresh why) {
    if (why == TrayRefresh::language) {
        // Still recorded, so that a state refresh arriving next with the same byte does not
        // rebuild again.
        applied_state.store(state);
        return true;
    }
    // With 255 applied, a first call for state 0 answers true and a second one false. The byte is
    // recorded before the caller rebuilds, so a true answer must be acted on: it is not repeated
    // for the same state.
    return applied_state.exchange(state) != state;
}

TrayMenuAction tray_menu_action(std::string_view id, uint8_t state, TrayPage page) {
    // Tested before the page, because opening the window works with or without one.
    if (id == TRAY_ITEM_OPEN) return TrayMenuAction::present_main_window;
    if (page == TrayPage::absent) {
        // Nothing would take a request: the menu offers none, and Quit only quits.
        return id == TRAY_ITEM_QUIT ? TrayMenuAction::exit_now : TrayMenuAction::none;
    }
    // Connect and Disconnect go by id alone, whatever the state has become since the menu was
    // drawn.
    if (id == TRAY_ITEM_CONNECT) return TrayMenuAction::request_connect;
    if (id == TRAY_ITEM_DISCONNECT) return TrayMenuAction::request_disconnect;
    if (id == TRAY_ITEM_QUIT) {
        // Follows the menu as shown: a byte outside the six states reads "Quit Halvoran".
        if (!is_known_connected_state(state)) return TrayMenuAction::exit_now;
        // Matches the greyed Quit, for a choice that arrives just after disconnecting began.
        if (state == TRAY_STATE_DISCONNECTING) return TrayMenuAction::none;
        return TrayMenuAction::request_disconnect_and_quit;
    }
    return TrayMenuAction::none;
}

}  // namespace halvoran::desktop

#include "desktop/tray.h"

#include <memory>

#include "core/shell_log.h"
#include "desktop/main_window.h"
#include "desktop/tray_icons.h"
#include "desktop/tray_model.h"
#include "desktop/tray_requests.h"
#include "platform/application.h"
#include "platform/event_loop.h"
#include "platform/tray.h"
#include "services/preferences.h"

namespace halvoran::desktop {

std::atomic<uint8_t> tray_connection_state{TRAY_STATE_NOT_CONNECTED};
std::atomic<uint8_t> applied_tray_state{TRAY_STATE_NONE_APPLIED};
std::atomic<bool> tray_available_flag{false};

namespace {

// Main thread only.
std::unique_ptr<platform::TrayIcon> g_tray;

std::span<const uint8_t> icon_bytes(TrayIcon icon) {
    // "tray-grey.png" -> "grey"
    auto name = tray_icon_file_name(icon);
    name.remove_prefix(name.find('-') + 1);
    name.remove_suffix(name.size() - name.find('.'));
    return tray_icon_png(name);
}

// Connect and Disconnect are the page's to carry out; a shell without web views has no page.
TrayPage tray_page() {
    auto* app = platform::app();
    return app == nullptr || app->hosts_web_views() ? TrayPage::present : TrayPage::absent;
}

void on_menu_item(const std::string& id) {
    switch (tray_menu_action(id, tray_connection_state.load(), tray_page())) {
        case TrayMenuAction::present_main_window: present_main_window(); break;
        case TrayMenuAction::request_connect: request_tray_connect(); break;
        case TrayMenuAction::request_disconnect: request_tray_disconnect(false); break;
        case TrayMenuAction::request_disconnect_and_quit: request_tray_disconnect(true); break;
        case TrayMenuAction::exit_now:
            if (auto* app = platform::app()) app->exit(0);
            break;
        case TrayMenuAction::none: break;
    }
}

// A tray host came or went while the shell runs. The flag follows it, and the close rules read it
// at each close: a close hides the window only while a host shows the icon, and ends the shell
// otherwise, so the window is never hidden with nothing to bring it back. A window already hidden
// when the host goes stays hidden; a second start brings it forward. The start-up intent (and so
// `--halvoran-background`) is decided once from the set-up's tray: a shell started while no host
// ran has shown its window, and keeps it shown when a host appears.
void on_host_changed(bool shown) {
    tray_available_flag.store(shown);
    if (shown) {
        core::log_event("info", "tray.host_appeared",
                        "a tray host shows the tray icon; closing the window hides it");
    } else {
        core::log_event("info", "tray.host_lost",
                        "the tray host went away; window-only mode until one returns");
    }
}

}  // namespace

std::expected<TrayBuildOutcome, std::string> build_tray_icon() {
    const auto png = icon_bytes(TrayIcon::grey);
    if (png.empty()) return std::unexpected("the tray icon image is missing from the build");
    const bool zh = core::ui_locale_zh.load();
    const std::vector<platform::TrayMenuItem> menu = {
        {std::string(TRAY_ITEM_OPEN), zh ? "打开 Halvoran" : "Open Halvoran", true, false}};
    platform::TrayHandlers handlers;
    handlers.on_menu_item = on_menu_item;
    handlers.on_left_click = [] { present_main_window(); };
    handlers.on_host_changed = on_host_changed;
    auto tray = platform::create_tray_icon("main", "Halvoran", png, menu, std::move(handlers));
    if (!tray) {
        if (tray.error().kind == platform::TrayBuildError::Kind::bad_content) {
            return std::unexpected(tray.error().text);
        }
        return TrayBuildOutcome{false, tray.error().text};
    }
    // An icon that waits for a host counts as none until one shows it.
    auto reason = (*tray)->not_shown_reason();
    g_tray = std::move(*tray);
    return TrayBuildOutcome{reason.empty(), std::move(reason)};
}

void build_tray_menu() {
    if (!g_tray) return;
    const auto state = tray_connection_state.load();
    const auto model = tray_menu_model(state, core::ui_locale_zh.load(), HALVORAN_VERSION_TEXT,
                                       format_speed_text(), tray_page());
    std::vector<platform::TrayMenuItem> items;
    // The model writes menu texts the Windows way ("&&" for "&"); the platform shows text as is.
    for (const auto& entry : model) {
        items.push_back({entry.id, displayed_menu_text(entry.text), entry.enabled, entry.separator});
    }
    g_tray->set_menu(items);
}

void set_tray_icon_and_tooltip(uint8_t state) {
    if (!g_tray) return;
    g_tray->set_icon_png(icon_bytes(tray_icon_for_state(state)));
    g_tray->set_tooltip(std::string(tray_tooltip(state, core::ui_locale_zh.load())));
}

void refresh_tray_if_changed() {
    const auto state = tray_connection_state.load();
    if (!tray_rebuild_needed(applied_tray_state, state, TrayRefresh::state)) return;
    build_tray_menu();
    set_tray_icon_and_tooltip(state);
}

void refresh_tray() {
    const auto state = tray_connection_state.load();
    tray_rebuild_needed(applied_tray_state, state, TrayRefresh::language);
    build_tray_menu();
    set_tray_icon_and_tooltip(state);
}

void post_tray_refresh() { platform::post_to_main(refresh_tray_if_changed); }

void post_speed_text(std::string text) {
    platform::post_to_main([text = std::move(text)] {
        if (g_tray) g_tray->set_item_text(std::string(TRAY_ITEM_SPEED), text);
    });
}

void set_tray_state(std::string_view display_state) {
    tray_connection_state.store(tray_state_for_display_state(display_state));
    platform::post_to_main(refresh_tray_if_changed);
}

}  // namespace halvoran::desktop

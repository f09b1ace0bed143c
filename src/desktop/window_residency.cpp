/*
 * Decides what closing the main window does and carries it out. The close-button hook sends an
 * event while the notice is due and a page can show it, and otherwise goes on to the close.
 * close_main_window saves an acknowledgement before anything is hidden or ended, then hands over
 * to finish_main_window_close, which looks only at whether the shell is resident.
 */
#include "desktop/window_residency.h"

#include <fmt/format.h>

#include "core/shell_log.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "platform/application.h"
#include "platform/paths.h"
#include "services/preferences.h"

namespace halvoran::desktop {
namespace {

std::string zh_or(const char* en, const char* zh) { return core::ui_locale_zh.load() ? zh : en; }

}  // namespace

core::WindowCloseRequest read_window_residency() {
    core::WindowCloseRequest request;
    // Without a config directory no acknowledgement can be read, so the notice counts as due.
    request.requires_notice = true;
    if (auto dir = platform::app_config_dir()) {
        request.requires_notice = core::load_preferences(*dir).window_residency_notice_version == 0;
    }
    request.resident = tray_available_flag.load();
    return request;
}

std::expected<void, std::string> close_main_window(bool acknowledge_notice) {
    const auto residency = read_window_residency();
    if (residency.requires_notice) {
        if (!acknowledge_notice) return std::unexpected("the first-close explanation has not been acknowledged");
        auto dir = platform::app_config_dir();
        if (!dir) return std::unexpected(std::string(core::CONFIG_DIR_UNKNOWN));
        auto saved = core::update_preferences(*dir, [](core::DesktopPreferences& preferences) {
            // Any value other than 0 makes read_window_residency stop asking for the notice.
            preferences.window_residency_notice_version = 1;
            return true;
        });
        // A failed save returns before the window is touched, so the notice is still due at the
        // next close.
        if (!saved) return std::unexpected(saved.error());
    }
    return finish_main_window_close(residency);
}

std::expected<void, std::string> finish_main_window_close(
    const core::WindowCloseRequest& residency) {
    if (residency.resident) {
        auto window = find_main_window();
        if (!window) return std::unexpected(zh_or("main window is unavailable", "主窗口不可用"));
        window->hide();
        // Visibility is checked after hiding, so a window that stayed on screen is returned as an
        // error and not logged as dismissed.
        if (window->is_visible()) {
            return std::unexpected(zh_or("Could not confirm that the main window closed.", "无法确认主窗口已收起。"));
        }
        core::log_event("info", "window.dismissed", "main window dismissed by explicit user action source=user-close");
        return {};
    }
    core::log_event("info", "window.closed_without_tray",
                     "main window closed because no resident tray entry is available");
    if (auto* app = platform::app()) app->exit(0);
    return {};
}

bool on_main_window_close_requested() {
    const auto residency = read_window_residency();
    // A page without its web process (or a window without a web view) cannot show the
    // explanation: the window closes without it, and the explanation waits for a close while a
    // page lives.
    auto window = find_main_window();
    // A window that is not found does not count as an ended page, so a due notice is still sent as
    // an event.
    const bool page_ended = window && (window->web_process_ended() || !window->has_web_view());
    if (residency.requires_notice && !page_ended) {
        if (auto* app = platform::app()) app->emit_event("window-close-requested", residency.to_value());
        return true;
    }
    // close_main_window(false) would refuse while the notice is due, so an ended page bypasses it,
    // and no acknowledgement is saved.
    auto closed = page_ended ? finish_main_window_close(residency) : close_main_window(false);
    if (!closed) {
        core::report_shell_error(fmt::format("main window close could not complete: {}", closed.error()));
    }
    // Refusing the native close on every path keeps the window in existence, so a hidden one can
    // be presented again.
    return true;
}

}  // namespace halvoran::desktop

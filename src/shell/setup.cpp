#include "shell/setup.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli/state_directory.h"
#include "core/runtime.h"
#include "core/shell_log.h"
#include "desktop/main_window.h"
#include "desktop/renderer_watchdog.h"
#include "desktop/traffic_monitor.h"
#include "desktop/tray.h"
#include "platform/application.h"
#include "platform/paths.h"
#include "services/handoff_files.h"
#include "services/language.h"
#include "services/preferences.h"
#include "shell/process_entry.h"
#include "shell/startup_intent.h"
#include "updater/handoff_commands.h"
#include "updater/startup_cleanup.h"

namespace halvoran::shell {
namespace {

#ifdef _WIN32
constexpr std::string_view PLATFORM_NAME = "windows";
#else
constexpr std::string_view PLATFORM_NAME = "linux";
#endif

std::string webview_version() {
    auto* app = platform::app();
    if (!app) return "unavailable";
    auto version = app->webview_runtime_version();
    return version ? *version : fmt::format("unavailable ({})", version.error());
}

std::string_view window_intent_word(const core::DesktopUpdateWindowHandoff& record) {
    if (record.minimized) return "minimized";
    return record.visible ? "shown" : "hidden";
}

// Consumes the window hand-off and notes in `facts` what came of it: a record, a file that held
// none (rejected), or no file at all.
std::optional<core::DesktopUpdateWindowHandoff> consume_startup_window_handoff(
    StartupFacts& facts) {
    auto path = core::window_handoff_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
    auto record =
        core::consume_window_handoff(*path, updater::running_version(), core::unix_time_secs());
    if (!record) {
        if (existed) {
            facts.handoff_rejected = true;
            core::log_event("warn", "window.update_handoff_rejected",
                            "post-update window marker was invalid, stale, or for another version");
        }
        return std::nullopt;
    }
    core::log_event("info", "window.update_handoff_consumed",
                    fmt::format("post-update window intent={} focused={} target={} origin={}",
                                window_intent_word(*record), record->focused, record->target_version,
                                record->origin.value_or("update")));
    facts.handoff = HandoffWindowFacts{record->visible, record->minimized, record->origin};
    return record;
}

}  // namespace

std::expected<void, std::string> setup_shell() {
    // 1. The log first, so every later step can log.
    core::init_shell_log(platform::app_log_dir(), HALVORAN_VERSION_TEXT, PLATFORM_NAME, webview_version());

    // 2. A maintenance invocation ends at once without presenting anything.
    if (has_maintenance_exit_flag()) {
        core::log_event("info", "window.maintenance_exit", "maintenance invocation exited without presenting the shell");
        if (auto* app = platform::app()) app->exit(0);
        return {};
    }

    // The command pools get their threads now, off this thread, instead of at the page's first call.
    core::start_runtime();

    // 3. Renderer supervision: a fresh heartbeat, the restart budget, the probe thread.
    if (auto supervised = desktop::start_renderer_supervision(); !supervised) {
        return std::unexpected(supervised.error());
    }

    // 4, 5. Leftovers of earlier updates, in the background: the staging clean-up waits 30 s.
    updater::start_updater_temp_cleanup();
    updater::start_update_cache_pruning();

    // 6. The background flag of this process's own command line.
    const bool background = has_background_flag(own_command_line());

    // 7. Preferences: the file, its backup or the defaults, silently.
    const auto preferences = core::load_preferences();

    // 8. The window hand-off that an update or a watchdog restart left behind, taken once.
    StartupFacts facts;
    facts.background_flag = background;
    auto window_handoff = consume_startup_window_handoff(facts);

    // 9. Flags from the preferences.
    core::ui_locale_zh.store(core::resolve_locale(preferences.effective_locale) == "zh-CN");
    core::plain_terminal_flag.store(preferences.plain_terminal);

    // 10. The tray; without one the shell runs window-only.
    auto tray = desktop::build_tray_icon();
    if (!tray) return std::unexpected(tray.error());
    if (!tray->built) {
        core::report_shell_error(fmt::format("halvoran-desktop: no tray available ({}); window-only mode",
                                       tray->unavailable_reason));
    }
    desktop::tray_available_flag.store(tray->built);
    facts.tray_built = tray->built;

    // 11.
    core::show_in_dock_flag.store(preferences.show_in_dock);

    // 12. The full menu, icon and tooltip for the current state.
    desktop::build_tray_menu();
    const auto state = desktop::tray_connection_state.load();
    desktop::set_tray_icon_and_tooltip(state);
    desktop::applied_tray_state.store(state);
    core::set_tray_language_refresh_hook(desktop::refresh_tray);

    // 13. The start-up intent, logged once.
    const auto intent = decide_startup_intent(facts);
    core::log_event("info", STARTUP_INTENT_EVENT, startup_intent_message(intent));

    // 14. The state directory for the traffic monitor; the query is bounded in time.
    auto state_dir = cli::query_state_directory();
    if (!state_dir) {
        core::report_shell_error(
            fmt::format("halvoran-desktop: connection-speed sampler unavailable ({})", state_dir.error()));
    } else {
        desktop::start_traffic_monitor(*state_dir);
    }

    // 15. The first presentation.
    if (window_handoff) {
        desktop::restore_window_after_update(*window_handoff, tray->built);
    } else if (intent.effective == WindowPresence::shown) {
        if (background) {
            desktop::present_main_window_unfocused();
        } else {
            desktop::present_main_window();
        }
    }
    return {};
}

}  // namespace halvoran::shell

#include "shell/commands.h"

#include "cli/cli_runs.h"
#include "cli/feedback.h"
#include "desktop/main_window.h"
#include "desktop/renderer_state.h"
#include "desktop/tray.h"
#include "desktop/tray_requests.h"
#include "desktop/window_residency.h"
#include "platform/application.h"
#include "shell/dispatcher.h"
#include "shell/language.h"
#include "shell/preferences.h"
#include "shell/runtime.h"
#include "shell/shell_log.h"

namespace halvoran::shell {
namespace {

ShellPreferences current_shell_preferences() {
    ShellPreferences preferences;
    preferences.tray_available = desktop::tray_available_flag.load();
    preferences.plain_terminal = plain_terminal_flag.load();
    preferences.show_in_dock = show_in_dock_flag.load();
    return preferences;
}

CommandResult null_answer() { return nlohmann::ordered_json(nullptr); }

CommandResult cli_answer(const std::expected<cli::CliOutcome, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return CliRunResult{outcome->code, outcome->stdout_text, outcome->stderr_text}.to_value();
}

template <typename T>
CommandResult record_or_error(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return result->to_value();
}

}  // namespace

void register_shell_commands() {
    auto& dispatcher = command_dispatcher();
    attach_platform_rejections(dispatcher, [] { return ui_locale_zh.load(); });

    // Runs of the command-line program wait on the blocking pool, not on a task thread.
    dispatcher.set_body("run_cli", [](const CommandInput& input) -> CommandResult {
        auto args = *input.args.get<std::vector<std::string>>("args");
        auto timeout = input.args.get<uint64_t>("timeoutMs");
        return cli_answer(run_blocking([&] { return cli::run_cli_for_web_ui(args, timeout); }));
    });

    dispatcher.set_body("submit_feedback", [](const CommandInput& input) -> CommandResult {
        auto content = *input.args.get<std::string>("content");
        auto report = *input.args.get<std::string>("diagnosticReportId");
        return cli_answer(run_blocking([&] { return cli::submit_feedback(content, report); }));
    });

    dispatcher.set_body("set_tray_state", [](const CommandInput& input) -> CommandResult {
        desktop::set_tray_state(*input.args.get<std::string>("state"));
        return null_answer();
    });
    desktop::attach_tray_request_commands(dispatcher);

    dispatcher.set_body("exit_desktop", [](const CommandInput&) -> CommandResult {
        if (auto* app = platform::app()) app->exit(0);
        return null_answer();
    });

    dispatcher.set_body("get_shell_preferences", [](const CommandInput&) -> CommandResult {
        return current_shell_preferences().to_value();
    });

    dispatcher.set_body("set_plain_terminal", [](const CommandInput& input) -> CommandResult {
        if (auto stored = store_plain_terminal(*input.args.get<bool>("plain")); !stored) {
            return std::unexpected(stored.error());
        }
        return current_shell_preferences().to_value();
    });

    dispatcher.set_body("get_shell_diagnostics", [](const CommandInput&) -> CommandResult {
        DiagnosticsInputs inputs;
        if (auto* app = platform::app()) {
            inputs.webview_runtime = app->webview_runtime_version();
        } else {
            inputs.webview_runtime = std::unexpected("the application is not running");
        }
        inputs.log_path = shell_log_path();
        inputs.watchdog_reloads = desktop::watchdog_reload_count.load();
        inputs.watchdog_restarts = desktop::watchdog_restart_count.load();
        inputs.recovery_stage = desktop::recovery_stage.load();
        inputs.last_heartbeat_unix = static_cast<uint64_t>(std::max<int64_t>(0, desktop::last_heartbeat_unix.load()));
        inputs.now_unix = unix_time_secs();
        return collect_shell_diagnostics(inputs).to_value();
    });

    dispatcher.set_body("get_language_preference", [](const CommandInput& input) -> CommandResult {
        return load_language_preference(*input.args.get<std::string>("systemLocale")).to_value();
    });

    dispatcher.set_body("set_language_preference", [](const CommandInput& input) -> CommandResult {
        return record_or_error(store_language_preference(*input.args.get<std::string>("preference"),
                                                         *input.args.get<std::string>("systemLocale")));
    });

    dispatcher.set_body("set_login_frame", [](const CommandInput& input) -> CommandResult {
        desktop::set_login_frame(*input.args.get<bool>("active"));
        return null_answer();
    });

    dispatcher.set_body("get_window_close_request", [](const CommandInput&) -> CommandResult {
        return desktop::read_window_residency().to_value();
    });

    dispatcher.set_body("close_main_window", [](const CommandInput& input) -> CommandResult {
        if (auto closed = desktop::close_main_window(*input.args.get<bool>("acknowledgeNotice")); !closed) {
            return std::unexpected(closed.error());
        }
        return null_answer();
    });
}

}  // namespace halvoran::shell

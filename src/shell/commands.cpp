/*
 * Binds the command names the web UI calls to the code that carries them out. A body reads its
 * named arguments, calls into the cli, desktop, core or updater modules and returns a
 * CommandResult, where a JSON value is an answer and an unexpected text is a rejection. Bodies
 * that wait for a person, a network or the event loop are marked for the blocking pool, while
 * run_cli is handed an answer function to call later. The shell registers everything before it
 * gives dispatch_command to the platform. On Linux the boot service calls back into the same
 * dispatcher to get administrator rights.
 */
#include "shell/commands.h"

#include <atomic>
#include <future>

#include "cli/boot_service.h"
#include "cli/cli_runs.h"
#include "cli/elevation.h"
#include "cli/feedback.h"
#include "cli/handovers.h"
#include "cli/login_item.h"
#include "cli/sidecar.h"
#include "desktop/captive_window.h"
#include "desktop/home_drawn.h"
#include "desktop/main_window.h"
#include "desktop/renderer_reports.h"
#include "desktop/renderer_state.h"
#include "desktop/renderer_watchdog.h"
#include "desktop/tray.h"
#include "desktop/tray_requests.h"
#include "desktop/window_residency.h"
#include "platform/application.h"
#include "platform/login_item.h"
#include "platform/posix/xdg_autostart.h"
#ifdef _WIN32
#include "platform/win32/login_item.h"
#endif
#include "build_settings.h"
#include "core/runtime.h"
#include "core/shell_log.h"
#include "platform/handover.h"
#include "services/handoff_files.h"
#include "services/language.h"
#include "services/preferences.h"
#include "shell/dispatcher.h"
#include "updater/handoff_commands.h"
#include "updater/install_flow.h"
#include "updater/update_check.h"

namespace halvoran::shell {
namespace {

// Three separate atomic loads, so the record is not one snapshot: a flag changed between two loads
// can appear beside an older value of another. Both get_shell_preferences and set_plain_terminal
// answer with it, which keeps their shapes equal.
core::ShellPreferences current_shell_preferences() {
    core::ShellPreferences preferences;
    preferences.tray_available = desktop::tray_available_flag.load();
    preferences.plain_terminal = core::plain_terminal_flag.load();
    preferences.show_in_dock = core::show_in_dock_flag.load();
    return preferences;
}

// A success that carries JSON null, for commands with nothing to report. It is a value and not an
// unexpected, so the caller sees the command as done.
CommandResult null_answer() { return nlohmann::ordered_json(nullptr); }

// Separates a run that failed to give an outcome from a program that reported failure. The first
// is rejected with its text; a program that ended with code 3 is still an answer, with 3 in the
// record's code and both outputs beside it.
CommandResult cli_answer(const std::expected<cli::CliOutcome, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return core::CliRunResult{outcome->code, outcome->stdout_text, outcome->stderr_text}.to_value();
}

// Works for a record type with a to_value() that converts to CommandResult. The error text passes
// through unchanged and becomes the rejection.
template <typename T>
CommandResult record_or_error(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return result->to_value();
}

// ---- settings, boot service and the Wi-Fi sign-in window ----------------------------------

// A responder that hands the one answer of a command back to the thread that dispatched it.
class WaitingResponder final : public platform::Responder {
  public:
    // Both ways of answering end in settle, so the waiting side sees a rejection as an unexpected
    // in the result and not as an exception from the future.
    void resolve(const nlohmann::ordered_json& value) override { settle(CommandResult(value)); }
    void reject(const std::string& message) override { settle(std::unexpected(message)); }
    // To be called once per responder: a promise gives out its future a single time and throws
    // std::future_error on a second request.
    std::future<CommandResult> answer() { return promise_.get_future(); }

  private:
    // The exchange lets the first answer win, even when two threads answer together. Without it a
    // second set_value would throw std::future_error inside whichever code answered late; here the
    // later answer is dropped.
    void settle(CommandResult result) {
        if (!answered_.exchange(true)) promise_.set_value(std::move(result));
    }
    std::promise<CommandResult> promise_;
    std::atomic<bool> answered_{false};
};

#if defined(__linux__)
// The elevated run goes through the `run_elevated` command itself, so the boot service uses
// exactly its allow-list, install check and consent prompt. Blocking: call it off the task pool.
core::ElevatedRunResult run_elevated_through_dispatcher(const std::vector<std::string>& args) {
    // Shared, because the call below holds the responder too. This local reference keeps the
    // promise alive until the function returns, so the wait on the future cannot end in a broken
    // promise.
    auto responder = std::make_shared<WaitingResponder>();
    auto answer = responder->answer();
    nlohmann::json call_args = nlohmann::json::object();
    // The key must stay the one the run_elevated body reads its argument list from.
    call_args["args"] = args;
    platform::CommandCall call{"run_elevated", std::move(call_args), "main", responder};
    // Starts as status error with an empty detail, so the early returns below need to add just the
    // reason.
    core::ElevatedRunResult result;
    // When the dispatcher does not accept the call, return before the wait on the future, since no
    // body was started that would fulfil it.
    if (!dispatch_command(call)) {
        result.detail = "administrator actions are not available";
        return result;
    }
    // Blocks this thread until the body has resolved or rejected. No time limit is set here,
    // because the user may take long at the consent prompt.
    auto outcome = answer.get();
    if (!outcome) {
        result.detail = outcome.error();
        return result;
    }
    const auto& value = *outcome;
    // The record went through JSON on its way here, so the status is turned back from text. A
    // value that is no object, or a status that is missing or not a string, reads as "error".
    const std::string status = value.is_object() && value.contains("status") && value["status"].is_string()
                                   ? value["status"].get<std::string>()
                                   : "error";
    // Unknown text falls to error as well: "ok" gives ok, "denied" gives denied, and something
    // like "pending" gives error. A new status in the record needs a branch here, or it would be
    // reported as a failure.
    result.status = status == "ok" ? core::ElevatedStatus::ok
                    : status == "denied" ? core::ElevatedStatus::denied
                                         : core::ElevatedStatus::error;
    // Tested on its own, so a usable status survives a missing detail, which then stays empty.
    if (value.is_object() && value.contains("detail") && value["detail"].is_string())
        result.detail = value["detail"].get<std::string>();
    return result;
}
#endif

// The boot service commands exist on Linux alone. The launch-at-login commands are registered on
// every platform and find out at call time whether a login item service was installed.
void register_settings_commands(Dispatcher& dispatcher) {
#if defined(__linux__)
    // Gives login_item_service() something to return. The two launch-at-login bodies below depend
    // on it and reject while it returns null.
    platform::install_login_item_service(
        platform::posix::xdg_login_item(cli::LOGIN_ITEM_NAME, cli::LOGIN_ITEM_ARGUMENT));
    const auto blocking = BodyRuns::on_blocking_pool;
    dispatcher.set_body(
        "get_tunnel_at_boot",
        [](const CommandInput&) -> CommandResult { return record_or_error(cli::query_boot_service()); },
        blocking);
    dispatcher.set_body(
        "set_tunnel_at_boot",
        [](const CommandInput& input) -> CommandResult {
            const bool enabled = *input.args.get<bool>("enabled");
            // An absent force counts as false, so a caller has to ask for it expressly.
            const bool force = input.args.get<bool>("force").value_or(false);
            // The runner blocks while run_elevated works, and that body is registered for the
            // blocking pool too. One change can therefore occupy two of its threads at once: this
            // one waiting, the other doing the elevated run.
            return record_or_error(cli::change_boot_service(enabled, force, run_elevated_through_dispatcher,
                                                            [] { return cli::query_boot_service(); }));
        },
        blocking);
#elif defined(_WIN32)
    platform::install_login_item_service(
        platform::win32::registry_login_item(cli::LOGIN_ITEM_NAME, cli::LOGIN_ITEM_ARGUMENT));
#endif
    // The service is looked up on each call and not captured at registration, so the answer
    // follows what is installed at that moment.
    dispatcher.set_body("get_launch_at_login", [](const CommandInput&) -> CommandResult {
        auto* service = platform::login_item_service();
        if (!service) return std::unexpected(std::string("the login item is not available on this platform"));
        return record_or_error(cli::query_login_item(*service));
    });
    dispatcher.set_body("set_launch_at_login", [](const CommandInput& input) -> CommandResult {
        auto* service = platform::login_item_service();
        if (!service) return std::unexpected(std::string("the login item is not available on this platform"));
        return record_or_error(cli::set_launch_at_login(*service, *input.args.get<bool>("enabled")));
    });
    // The window work is done on the event loop; the body waits for it off the task pool.
    dispatcher.set_body(
        "open_captive_portal_window",
        [](const CommandInput& input) -> CommandResult {
            // A window that could not be opened is a rejection with the reason; null stands for an
            // opened one.
            auto opened = desktop::open_captive_portal_window(*input.args.get<std::string>("url"),
                                                              *input.args.get<bool>("focus"));
            if (!opened) return std::unexpected(opened.error());
            return null_answer();
        },
        BodyRuns::on_blocking_pool);
    dispatcher.set_body("close_captive_portal_window", [](const CommandInput&) -> CommandResult {
        desktop::close_captive_portal_window();
        return null_answer();
    });
}

}  // namespace

void register_shell_commands() {
    auto& dispatcher = command_dispatcher();
    // The locale goes in as a function and not as a value, so the flag can be read after this
    // registration, when the user may have changed the language.
    attach_platform_rejections(dispatcher, [] { return core::ui_locale_zh.load(); });

    // Runs of the command-line program start from the dispatching thread and answer when the
    // child has ended: the event loop waits for it where it can (the page's status polls then
    // cost no thread at all), the blocking pool otherwise. A run that hangs holds no task
    // thread, and any number of them may overlap.
    dispatcher.set_starting_body("run_cli", [](const CommandInput& input, CommandAnswer answer) {
        // The list is copied out of the input because the run goes on after this body has
        // returned. The timeout is passed on without being unwrapped, so a missing timeoutMs
        // reaches the runner as missing and not as 0.
        auto args = *input.args.get<std::vector<std::string>>("args");
        auto timeout = input.args.get<uint64_t>("timeoutMs");
        // The answer function moves into the completion callback, which keeps it alive until the
        // child's outcome arrives. Returning from this body answers nothing; the page waits until
        // the callback runs.
        cli::start_cli_for_web_ui(std::move(args), timeout,
                                  [answer = std::move(answer)](
                                      const std::expected<cli::CliOutcome, std::string>& outcome) {
                                      answer(cli_answer(outcome));
                                  });
    });

    const auto blocking = BodyRuns::on_blocking_pool;

    dispatcher.set_body(
        "submit_feedback",
        [](const CommandInput& input) -> CommandResult {
            // Feedback is answered in the same record as run_cli, so the page reads code and
            // outputs there in the same way.
            auto content = *input.args.get<std::string>("content");
            auto report = *input.args.get<std::string>("diagnosticReportId");
            return cli_answer(cli::submit_feedback(content, report));
        },
        blocking);

    // Administrator actions wait for the user at the consent prompt and for the elevated copy;
    // the answer is always a result, never a rejection.
    dispatcher.set_body(
        "run_elevated",
        [](const CommandInput& input) -> CommandResult {
            auto args = *input.args.get<std::vector<std::string>>("args");
            // On Linux run_elevated_through_dispatcher reads status and detail back out of this
            // value, so a change to those keys or texts has to be made there too.
            return cli::run_elevated(args).to_value();
        },
        blocking);

    // The update check waits on up to four feeds of up to 12 seconds each. The page's silent
    // check at start comes beside its first status query: the check's program and its network
    // work start once the home has drawn that status, not while it is being drawn.
    dispatcher.set_body(
        "desktop_update_check",
        [](const CommandInput&) -> CommandResult {
            // The wait is given a limit and its outcome is not looked at: the update check follows
            // in either case, also when the home was not drawn in time.
            desktop::wait_until_home_drawn(desktop::HOME_DRAWN_WAIT_LIMIT);
            return updater::desktop_update_check();
        },
        blocking);

    dispatcher.set_body("set_tray_state", [](const CommandInput& input) -> CommandResult {
        desktop::set_tray_state(*input.args.get<std::string>("state"));
        return null_answer();
    });
    dispatcher.set_body("take_tray_connect_request", [](const CommandInput&) -> CommandResult {
        return nlohmann::ordered_json(desktop::take_tray_connect_request(core::unix_time_secs()));
    });
    // Answers a record where the connect request answers a bare value, because quit has to travel
    // beside pending.
    dispatcher.set_body("take_tray_disconnect_request", [](const CommandInput&) -> CommandResult {
        return desktop::take_tray_disconnect_request(core::unix_time_secs()).to_value();
    });

    // The exit code matters: on_run_event_exit_requested refuses a request without one, and 0
    // counts as a code because it tests for presence and not for the number. With no application
    // running nothing is ended and the answer is still null.
    dispatcher.set_body("exit_desktop", [](const CommandInput&) -> CommandResult {
        if (auto* app = platform::app()) app->exit(0);
        return null_answer();
    });

    dispatcher.set_body("get_shell_preferences", [](const CommandInput&) -> CommandResult {
        return current_shell_preferences().to_value();
    });

    // A failed store rejects without any preferences. After a successful one the answer is built
    // from the flags and not echoed from the argument, so the page gets what the shell now holds.
    dispatcher.set_body("set_plain_terminal", [](const CommandInput& input) -> CommandResult {
        if (auto stored = core::store_plain_terminal(*input.args.get<bool>("plain")); !stored) {
            return std::unexpected(stored.error());
        }
        return current_shell_preferences().to_value();
    });

    dispatcher.set_body("get_shell_diagnostics", [](const CommandInput&) -> CommandResult {
        DiagnosticsInputs inputs;
        if (auto* app = platform::app()) {
            inputs.webview_runtime = app->webview_runtime_version();
        } else {
            // A missing application does not reject the command. The reason takes the place of the
            // runtime version, and the log path and watchdog figures are still reported.
            inputs.webview_runtime = std::unexpected("the application is not running");
        }
        inputs.log_path = core::shell_log_path();
        inputs.watchdog_reloads = desktop::watchdog_reload_count.load();
        inputs.watchdog_restarts = desktop::watchdog_restart_count.load();
        inputs.recovery_stage = desktop::recovery_stage.load();
        inputs.last_heartbeat_unix = desktop::last_heartbeat_unix.load();
        // Read after last_heartbeat_unix on purpose of order: a heartbeat that arrives between the
        // two reads cannot then be newer than now. In the other order, now 100 and a heartbeat at
        // 101 would give an age below zero, which an unsigned count cannot hold.
        inputs.now_unix = core::unix_time_secs();
        return collect_shell_diagnostics(inputs).to_value();
    });

    // Loading has no error path, so the record is returned directly. The page passes its system
    // locale with every call, since a preference of "system" does not name a locale by itself.
    dispatcher.set_body("get_language_preference", [](const CommandInput& input) -> CommandResult {
        return core::load_language_preference(*input.args.get<std::string>("systemLocale")).to_value();
    });

    // Unlike loading, storing can fail, and the page then gets the error text in place of a
    // record.
    dispatcher.set_body("set_language_preference", [](const CommandInput& input) -> CommandResult {
        return record_or_error(core::store_language_preference(*input.args.get<std::string>("preference"),
                                                         *input.args.get<std::string>("systemLocale")));
    });

    dispatcher.set_body("set_login_frame", [](const CommandInput& input) -> CommandResult {
        desktop::set_login_frame(*input.args.get<bool>("active"));
        return null_answer();
    });

    register_settings_commands(dispatcher);

    dispatcher.set_body("get_window_close_request", [](const CommandInput&) -> CommandResult {
        return desktop::read_window_residency().to_value();
    });

    // Renderer supervision: the heartbeat and the web UI's reports. They answer null and never
    // reject; what they are given is checked by the reports module.
    dispatcher.set_body("renderer_heartbeat", [](const CommandInput&) -> CommandResult {
        desktop::renderer_heartbeat();
        return null_answer();
    });
    dispatcher.set_body("record_renderer_error", [](const CommandInput& input) -> CommandResult {
        desktop::record_renderer_error(*input.args.get<std::string>("kind"),
                                       *input.args.get<std::string>("message"));
        return null_answer();
    });
    dispatcher.set_body("record_client_activity", [](const CommandInput& input) -> CommandResult {
        desktop::record_client_activity(*input.args.get<std::string>("entry"));
        return null_answer();
    });
    dispatcher.set_body("record_renderer_milestone",
                        [](const CommandInput& input) -> CommandResult {
                            desktop::record_renderer_milestone(
                                *input.args.get<std::string>("milestone"),
                                *input.args.get<uint64_t>("elapsedMs"));
                            return null_answer();
                        });

    // The error branch covers a close that was not carried out; its text reaches the page as the
    // rejection.
    dispatcher.set_body("close_main_window", [](const CommandInput& input) -> CommandResult {
        if (auto closed = desktop::close_main_window(*input.args.get<bool>("acknowledgeNotice")); !closed) {
            return std::unexpected(closed.error());
        }
        return null_answer();
    });

    // Hand-overs to other programs: the uninstaller, the Worker guide and the Worker terminal.
    dispatcher.set_body("remove_desktop_app", [](const CommandInput&) -> CommandResult {
        return record_or_error(cli::remove_desktop_app());
    });
    dispatcher.set_body("open_worker_guide", [](const CommandInput& input) -> CommandResult {
        // The address comes from the build settings and not from the page, which supplies no
        // argument here; the label tells the callee which window asked.
        auto opened = cli::open_worker_guide(input.window_label, build::WORKER_GUIDE_URL,
                                             platform::open_uri);
        if (!opened) return std::unexpected(opened.error());
        return null_answer();
    });
    dispatcher.set_body("open_worker_terminal", [](const CommandInput&) -> CommandResult {
        // The flag and the sidecar's location are read on each call, so a changed terminal
        // preference applies from the next opening on.
        auto opened = cli::start_worker_terminal(core::plain_terminal_flag.load(),
                                                 cli::locate_sidecar(), platform::open_terminal);
        if (!opened) return std::unexpected(opened.error());
        return null_answer();
    }, blocking);

    // Updates: the post-update hand-off of the tunnel.
    dispatcher.set_body("desktop_update_handoff", [](const CommandInput&) -> CommandResult {
        return updater::read_update_handoff_status(
                   core::update_handoff_path(), updater::running_version(), core::unix_time_secs())
            .to_value();
    });
    // Works on the same path that desktop_update_handoff reads its status from; the two have to
    // keep naming one file.
    dispatcher.set_body("desktop_update_handoff_complete", [](const CommandInput& input) -> CommandResult {
        auto outcome = *input.args.get<std::string>("outcome");
        if (auto done = updater::complete_update_handoff(outcome, core::update_handoff_path());
            !done) {
            return std::unexpected(done.error());
        }
        return null_answer();
    });

    // The install waits on feeds, the download and the signature check: the blocking pool. A
    // hand-over that ends the process never answers, as the page's own process is ending.
    dispatcher.set_body(
        "desktop_update_install",
        [](const CommandInput& input) -> CommandResult {
            auto channel_ref = *input.args.get<core::ChannelRef>("onProgress");
            std::shared_ptr<platform::Channel> channel;
            // Without an application the channel stays null. The install still runs, and its
            // progress messages are dropped by the test in the callback.
            if (auto* app = platform::app()) channel = app->open_channel(channel_ref.reference());
            // Captures the shared pointer by value, so the channel lives as long as any copy of
            // this callback does.
            auto progress = [channel](const core::DesktopUpdateProgress& message) {
                // to_value adds the percentage: 50 of 200 bytes gives 50 × 100 / 200 = 25, while
                // an unknown total or a total of 0 gives null.
                if (channel) channel->send(message.to_value());
            };
            // The window state is handed over as a function and not as a captured value, so the
            // install flow can take it when it needs it and not before the download.
            auto ended = updater::install_desktop_update(
                updater::shell_install_environment(desktop::capture_main_window_handoff_state),
                *input.args.get<std::string>("version"), *input.args.get<bool>("restoreTunnel"),
                progress);
            if (!ended) return std::unexpected(ended.error());
            // Keeps this pool thread from going on to the null below, which would tell the page
            // that the install had ended normally. Other successful ends do answer null.
            if (*ended == updater::InstallEnd::process_ending) updater::wait_for_process_end();
            return null_answer();
        },
        blocking);
}

}  // namespace halvoran::shell

#include "shell/assembly.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "app/app_context.h"
#include "app/embedded_assets.h"
#include "build_settings.h"
#include "cli/elevated_worker.h"
#include "desktop/main_window.h"
#include "desktop/relaunch_helper.h"
#include "platform/application.h"
#include "platform/child_process.h"
#include "platform/process_info.h"
#include "platform/thread.h"
#include "desktop/window_residency.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "shell/process_entry.h"
#include "shell/setup.h"
#ifndef _WIN32
#include "updater/linux/update_installer.h"
#endif
#include "core/shell_log.h"

namespace halvoran::shell {
namespace {

// The refusal of a start with lent rights in any role but the elevated worker.
constexpr int LENT_RIGHTS_EXIT_CODE = 2;

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

bool on_run_event_exit_requested(std::optional<int> code) { return code.has_value(); }

void on_restart_failed(const std::string& error) {
    core::log_event("error", "shell.restart_failed",
                    fmt::format("the restarted shell could not be started ({}); this shell keeps "
                                "running",
                                error));
}

void on_second_instance(const std::vector<std::string>& args, const std::string&) {
    if (has_maintenance_exit_flag(args)) {
        core::log_event("info", "window.maintenance_exit",
                  "installed Desktop accepted an internal maintenance shutdown");
        if (auto* app = platform::app()) app->exit(0);
        return;
    }
    if (has_background_flag(args)) return;
    desktop::present_main_window();
}

int run(int argc, char** argv) {
    platform::AppHooks hooks;
    hooks.on_second_instance = on_second_instance;
    hooks.on_exit_requested = on_run_event_exit_requested;
    hooks.on_restart_failed = on_restart_failed;
    register_shell_commands();
    hooks.dispatch = dispatch_command;
    hooks.setup = setup_shell;

    // The context is built on a thread of its own with a large stack.
    std::optional<app::AppContext> context;
    bool context_failed = false;
    std::string failure;
    auto started = platform::run_thread_with_stack("app-context", CONTEXT_THREAD_STACK_BYTES, [&] {
        try {
            auto built = app::build_app_context(app::EMBEDDED_CONFIG_JSON);
            if (built) {
                context = std::move(*built);
            } else {
                context_failed = true;
                failure = built.error();
            }
        } catch (const std::exception& e) {
            context_failed = true;
            failure = e.what();
        } catch (...) {
            context_failed = true;
            failure = "unknown failure";
        }
    });
    if (!started) {
        std::fprintf(stderr, "fatal error: unable to create thread with 8MiB stack: %s\n",
                     started.error().c_str());
        end_process(CONTEXT_PANIC_EXIT_CODE);
    }
    if (context_failed || !context) {
        std::fprintf(stderr, "creating the generated application context failed: %s\n", failure.c_str());
        end_process(CONTEXT_PANIC_EXIT_CODE);
    }

    if (app::find_embedded_asset("/index.html") == nullptr) {
        std::fprintf(stderr, "fatal error: error while building halvoran-desktop: the web UI is missing\n");
        end_process(CONTEXT_PANIC_EXIT_CODE);
    }
    desktop::register_main_window_config(context->main_window);
    desktop::set_main_window_close_hook(desktop::on_main_window_close_requested);

    platform::AppDescription description;
    description.identifier = context->identifier;
    description.product_name = context->product_name;
    description.version = context->version;
    description.main_window = context->main_window;
    description.csp = context->csp;
    description.console_url = build::CONSOLE_URL;
    description.grant = context->grant;
    description.default_icon_rgba = context->default_icon_rgba;

    return platform::run_application(description, std::move(hooks), argc, argv);
}

int shell_main(int argc, char** argv) {
#ifdef _WIN32
    // The arguments as the system's Unicode text; main's argv is in the ANSI code page.
    const auto args = platform::command_line();
#else
    std::vector<std::string> args(argv, argv + argc);
#endif
    // First of all: with rights lent by pkexec (or set-user-ID) the shell is only ever the
    // elevated worker; it touches no window system and no file in any other role.
    if (auto refused = refuse_lent_rights(args, platform::runs_with_lent_rights())) {
        std::fprintf(stderr, "%s\n", refused->c_str());
        end_process(LENT_RIGHTS_EXIT_CODE);
    }
    // Before any thread starts and in every mode: a file-size limit turns into a failed write
    // for the code that writes, never into the end of the process.
    platform::ignore_file_size_signal();
    const auto mode = decide_process_mode(args);
    if (auto refused = refuse_unreadable_helper_line(mode, platform::command_line_is_unicode()))
        end_process(*refused);
    if (std::holds_alternative<RelaunchHelperMode>(mode)) end_process(desktop::run_relaunch_helper());
    if (std::holds_alternative<InvalidElevatedInvocation>(mode)) end_process(2);
    if (const auto* worker = std::get_if<ElevatedWorkerMode>(&mode)) {
        end_process(cli::run_elevated_worker(worker->port, worker->token, worker->cli_args));
    }
#ifndef _WIN32
    if (const auto* installer = std::get_if<UpdateInstallerMode>(&mode))
        end_process(updater::run_update_installer(installer->staging, installer->shell_args));
#endif
    end_process(run(argc, argv));
}

}  // namespace halvoran::shell

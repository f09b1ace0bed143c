#include "updater/linux/update_installer.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/log_scrub.h"
#include "core/process_flags.h"
#include "core/shell_log.h"
#include "platform/application.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "services/preferences.h"
#include "updater/linux/package_install.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;

// A running shell ends within moments of the maintenance exit; these bound a shell that hangs.
constexpr auto MAINTENANCE_EXIT_RUN_BOUND = std::chrono::seconds(30);
constexpr auto INSTANCE_END_BOUND = std::chrono::seconds(10);
constexpr auto INSTANCE_POLL_INTERVAL = std::chrono::milliseconds(100);

// One line in the user's shell log, written by the installer process, which keeps no log of
// its own open.
void log_line(std::string_view level, std::string_view event, std::string_view message) {
    auto dir = platform::app_log_dir();
    if (!dir) return;
    const auto line =
        core::serialize_log_line(core::unix_time_ms(), level, core::normalize_event_name(event),
                                 core::scrub_log_text(message));
    (void)core::append_log_line(*dir / core::SHELL_LOG_FILE_NAME, line, core::LOG_ROTATE_BYTES);
}

// A sentence of the shell's own style ("the package is …") at the start of a dialog's text.
std::string capitalised(std::string text) {
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() -= 'a' - 'A';
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// Whatever shell still runs in this session (one the user started while the prompt was open)
// ends first, so that the shell started next is a first start: the installed version, which
// takes the hand-off files, not a second start handed to the old one.
void end_running_shell(const fs::path& shell) {
    const std::string identifier(platform::APP_IDENTIFIER);
    if (!platform::instance_running(identifier)) return;
    platform::ChildSpec spec;
    spec.program = shell;
    spec.args = {std::string(core::MAINTENANCE_EXIT_FLAG)};
    platform::ChildRunOptions options;
    options.deadline = std::chrono::steady_clock::now() + MAINTENANCE_EXIT_RUN_BOUND;
    if (auto ended = platform::run_child(spec, options); !ended)
        log_line("warn", "update.running_shell_not_ended",
                 fmt::format("the running shell was not asked to end: {}", ended.error().message));
    const auto until = std::chrono::steady_clock::now() + INSTANCE_END_BOUND;
    while (platform::instance_running(identifier)) {
        if (std::chrono::steady_clock::now() >= until) {
            log_line("warn", "update.running_shell_not_ended",
                     "the running shell did not end after the maintenance exit");
            return;
        }
        std::this_thread::sleep_for(INSTANCE_POLL_INTERVAL);
    }
}

}  // namespace

RootSideOutcome classify_root_side_exit(
    const std::expected<platform::ElevatedCopyExit, std::string>& exit) {
    using Kind = RootSideOutcome::Kind;
    if (!exit)
        return {Kind::not_installed,
                fmt::format("the administrator prompt could not be started: {}", exit.error())};
    if (exit->declined) return {Kind::declined, "the administrator prompt was declined"};
    if (exit->code == PACKAGE_INSTALLED) return {Kind::installed, {}};
    const auto said = trimmed(exit->output);
    if (!said.empty()) return {Kind::not_installed, said};
    if (!exit->code) return {Kind::not_installed, "the administrator prompt was ended by a signal"};
    return {Kind::not_installed,
            fmt::format("the update's installer ended with exit code {}", *exit->code)};
}

platform::MessageDialog update_failure_dialog(const std::string& reason, bool chinese) {
    if (chinese)
        return {"Halvoran 更新", "更新未安装",
                capitalised(reason) + "\n\n已安装的 Halvoran 版本将重新启动。", "确定"};
    return {"Halvoran update", "The update was not installed",
            capitalised(reason) + "\n\nThe installed version of Halvoran starts again.", "OK"};
}

int run_update_installer(const fs::path& staging, const std::vector<std::string>& shell_args) {
    auto root = platform::machine_install_root();
    if (!root) {
        log_line("error", "update.install_failed",
                 fmt::format("desktop update not installed: {}", root.error()));
        return 1;
    }
    const auto shell = *root / "halvoran-desktop";
    const auto exit = platform::run_elevated_copy(*root / std::string(UPDATE_INSTALL_PROGRAM_NAME),
                                                  {staging.string()});
    const auto outcome = classify_root_side_exit(exit);
    switch (outcome.kind) {
        case RootSideOutcome::Kind::installed:
            log_line("info", "update.installed", "desktop update installed by the package tool");
            break;
        case RootSideOutcome::Kind::declined:
            log_line("warn", "update.install_declined",
                     "desktop update not installed: the administrator prompt was declined");
            break;
        case RootSideOutcome::Kind::not_installed:
            log_line("error", "update.install_failed",
                     fmt::format("desktop update not installed (exit code {}): {}",
                                 exit && exit->code ? std::to_string(*exit->code) : "none",
                                 outcome.reason));
            break;
    }
    // The staging folder has served; one that stays is removed by a later start-up.
    std::error_code ignored;
    fs::remove_all(staging, ignored);

    // As an installer does: the user learns why, before the installed version starts again.
    // Declining the prompt was the user's own answer and needs no word.
    if (outcome.kind == RootSideOutcome::Kind::not_installed) {
        const bool chinese = core::load_preferences().effective_locale == "zh-CN";
        if (!platform::show_message_dialog(update_failure_dialog(outcome.reason, chinese)))
            std::fprintf(stderr, "desktop update not installed: %s\n", outcome.reason.c_str());
    }

#ifdef HALVORAN_TEST_UPDATE_CA
    // Test builds only: the version a test made the old shell take itself for belongs to that
    // shell, not to the one installed in its place.
    ::unsetenv("HALVORAN_TEST_UPDATE_RUNNING_VERSION");
#endif
    end_running_shell(shell);
    // The installed shell, new or (when nothing was installed) the old one, with the old
    // shell's arguments: it takes the window hand-off, its web UI the update hand-off.
    platform::ChildSpec spec;
    spec.program = shell;
    spec.args = shell_args;
    if (auto started = platform::spawn_detached(spec); !started) {
        log_line("error", "update.restart_failed",
                 fmt::format("the installed shell could not be started: {}", started.error()));
        return 1;
    }
    return outcome.kind == RootSideOutcome::Kind::installed ? 0 : 1;
}

}  // namespace halvoran::updater

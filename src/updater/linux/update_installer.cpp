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
#include "platform/posix/deb_installer.h"
#include "platform/staging_cleanup.h"
#include "services/preferences.h"
#include "updater/linux/package_install.h"
#include "updater/refused_offer.h"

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

// What pkexec says when it finds neither an authentication agent of the session nor a terminal
// to ask in ("Error creating textual authentication agent: … /dev/tty …"), or no polkit at all.
constexpr std::string_view NO_AGENT_SIGNS[] = {
    "textual authentication agent", "No authentication agent found", "Error getting authority"};
constexpr int PROMPT_FAILED_EXIT_CODE = 127;

// The package path as a shell command takes it, quoted only when it must be.
std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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
    if (exit->code == PROMPT_FAILED_EXIT_CODE)
        for (auto sign : NO_AGENT_SIGNS)
            if (said.find(sign) != std::string::npos)
                return {Kind::no_prompt, "no administrator prompt is available in this session"};
    if (exit->code == PACKAGE_NOT_FOR_THIS_INSTALL)
        return {Kind::not_for_this_install,
                said.empty() ? std::string("the package is not one to install here") : said};
    if (!said.empty()) return {Kind::not_installed, said};
    if (!exit->code) return {Kind::not_installed, "the administrator prompt was ended by a signal"};
    return {Kind::not_installed,
            fmt::format("the update's installer ended with exit code {}", *exit->code)};
}

platform::MessageDialog update_failure_dialog(const RootSideOutcome& outcome,
                                              const fs::path& package, bool chinese) {
    if (outcome.kind == RootSideOutcome::Kind::no_prompt) {
        const auto command = "sudo apt install " + shell_word(package.string());
        if (chinese)
            return {"Halvoran 更新", "更新未安装",
                    "此会话中没有可用的管理员授权提示（没有运行 polkit 身份验证代理），"
                    "因此无法请求管理员密码。\n\n如需手动安装此更新，请在终端中运行：\n" +
                        command + "\n\n已安装的 Halvoran 版本将重新启动。",
                    "确定"};
        return {"Halvoran update", "The update was not installed",
                "No administrator prompt is available in this session (no polkit "
                "authentication agent runs in it), so the update could not ask for an "
                "administrator's password.\n\nTo install the update by hand, run in a "
                "terminal:\n" +
                    command + "\n\nThe installed version of Halvoran starts again.",
                "OK"};
    }
    if (chinese)
        return {"Halvoran 更新", "更新未安装",
                capitalised(outcome.reason) + "\n\n已安装的 Halvoran 版本将重新启动。", "确定"};
    return {"Halvoran update", "The update was not installed",
            capitalised(outcome.reason) + "\n\nThe installed version of Halvoran starts again.",
            "OK"};
}

std::string staged_version(const fs::path& staging) {
    const std::string name = staging.filename().string();
    if (!name.starts_with(platform::UPDATER_STAGING_PREFIX)) return {};
    const auto marker = name.rfind(platform::UPDATER_STAGING_MARKER);
    if (marker == std::string::npos || marker <= platform::UPDATER_STAGING_PREFIX.size()) return {};
    return name.substr(platform::UPDATER_STAGING_PREFIX.size(),
                       marker - platform::UPDATER_STAGING_PREFIX.size());
}

int run_update_installer(const fs::path& staging, const std::vector<std::string>& shell_args) {
    auto root = platform::machine_install_root();
    if (!root) {
        log_line("error", "update.install_failed",
                 fmt::format("desktop update not installed: {}", root.error()));
        return 1;
    }
    const auto shell = *root / "halvoran-desktop";
    // Held until the folder has served: the start-up clean-up of a shell started meanwhile
    // leaves a folder alone while its installer holds it.
    auto held = platform::hold_staging_directory(staging);
    if (!held)
        log_line("warn", "update.staging_not_held",
                 fmt::format("the staging folder cannot be held: {}", held.error()));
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
        case RootSideOutcome::Kind::not_for_this_install:
        case RootSideOutcome::Kind::no_prompt:
        case RootSideOutcome::Kind::not_installed:
            log_line("error", "update.install_failed",
                     fmt::format("desktop update not installed (exit code {}): {}",
                                 exit && exit->code ? std::to_string(*exit->code) : "none",
                                 outcome.reason));
            break;
    }
    const auto package = staging / std::string(platform::STAGED_PACKAGE_NAME);
    if (outcome.kind == RootSideOutcome::Kind::not_for_this_install) {
        // Asked again, the root side would refuse the same package again: the feed's entry is
        // not offered again until it changes.
        auto signature = core::read_regular_file(
            staging / std::string(platform::STAGED_SIGNATURE_NAME), platform::STAGED_SIGNATURE_MAX_BYTES);
        const auto version = staged_version(staging);
        if (signature && !version.empty()) {
            if (auto recorded = record_refused_offer(
                    {version, *signature, outcome.reason, core::unix_time_secs()});
                !recorded)
                log_line("warn", "update.refusal_not_recorded",
                         fmt::format("the refused update is not remembered: {}", recorded.error()));
        }
    }
    if (outcome.kind == RootSideOutcome::Kind::no_prompt) {
        // The user is told how to install the package by hand: it stays where they are told it
        // is, for a day (platform/staging_cleanup.h).
        (void)platform::keep_staging_directory(staging);
    } else {
        // The staging folder has served; one that stays is removed by a later start-up.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    if (held) held->close();

    // As an installer does: the user learns why, before the installed version starts again.
    // Declining the prompt was the user's own answer and needs no word.
    if (outcome.kind != RootSideOutcome::Kind::installed &&
        outcome.kind != RootSideOutcome::Kind::declined) {
        const bool chinese = core::load_preferences().effective_locale == "zh-CN";
        if (!platform::show_message_dialog(update_failure_dialog(outcome, package, chinese)))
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

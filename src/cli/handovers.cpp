/*
 * Starts the uninstaller, the guide page or the SSH terminal through callables that the caller
 * passes in, so the decisions here stay apart from the platform calls. Each function checks its
 * preconditions first and returns an error without calling anything when one fails. The
 * remove_desktop_app overload without parameters supplies the platform's own callables to the
 * other one.
 */
#include "cli/handovers.h"

#include <fmt/format.h>

#include "core/path_text.h"

#include "platform/child_process.h"
#include "platform/login_item.h"
#include "platform/process_info.h"
#include "services/preferences.h"

namespace halvoran::cli {

std::string_view removal_advice(bool ui_locale_zh) {
#ifdef _WIN32
    (void)ui_locale_zh;
    return INSTALLED_APPS_ADVICE;
#else
    return ui_locale_zh ? PACKAGE_REMOVAL_ADVICE_ZH : PACKAGE_REMOVAL_ADVICE;
#endif
}

std::expected<core::RemoveDesktopAppResult, std::string> remove_desktop_app(
    const std::filesystem::path& executable, const StartDetached& start,
    const RemoveLoginItem& remove_login_item, bool ui_locale_zh) {
    if (executable.empty()) return std::unexpected("cannot read the running executable's path");
    const auto directory = executable.parent_path();
    if (directory.empty()) return std::unexpected("no installation directory");
    const auto uninstaller = directory / core::path_from_text(UNINSTALLER_FILE_NAME);
    // With an error code exists does not throw; a query that fails reads as "no uninstaller" and
    // leads to the advice.
    std::error_code ec;
    if (!std::filesystem::exists(uninstaller, ec)) {
        return core::RemoveDesktopAppResult{false, std::string(removal_advice(ui_locale_zh))};
    }
    if (auto started = start(uninstaller); !started) {
        return std::unexpected(fmt::format("starting the uninstaller: {}", started.error()));
    }
    // Before this command answers, and so before the uninstaller (which first asks the user)
    // can end the shell.
    if (remove_login_item) remove_login_item();
    // The flag tells how to read the text: true comes with the path of the started uninstaller,
    // false with the advice for removing the program by hand.
    return core::RemoveDesktopAppResult{true, core::path_text(uninstaller)};
}

std::expected<core::RemoveDesktopAppResult, std::string> remove_desktop_app() {
    // The uninstaller asks for administrator rights when it removes a per-machine install.
    return remove_desktop_app(
        platform::executable_path(),
        [](const std::filesystem::path& program) {
            platform::ChildSpec spec;
            spec.program = program;
            return platform::start_installer_program(spec);
        },
        [] {
            // There may be no service, and a failed disable is dropped on purpose: the uninstaller
            // is already running by now, so an error here would wrongly report that the removal
            // had not begun.
            if (auto* service = platform::login_item_service()) (void)service->disable();
        },
        core::ui_locale_zh.load());
}

std::expected<void, std::string> open_worker_guide(std::string_view window_label,
                                                   const std::string& guide_url,
                                                   const OpenUri& open) {
    if (window_label != "main") return std::unexpected(std::string(GUIDE_MAIN_WINDOW_ONLY));
    return open(guide_url);
}

std::vector<std::string> worker_terminal_command(const std::filesystem::path& sidecar, bool plain) {
    // One element per argument, so a sidecar path with spaces stays whole without quoting.
    std::vector<std::string> command{core::path_text(sidecar), "ssh", "terminal"};
    if (plain) command.emplace_back("--plain");
    return command;
}

std::expected<void, std::string> start_worker_terminal(
    bool plain, const std::expected<std::filesystem::path, std::string>& sidecar,
    const OpenTerminal& open) {
    // The error has to be returned before the path is read, since the command is built from it.
    if (!sidecar) return std::unexpected(sidecar.error());
    return open(worker_terminal_command(*sidecar, plain));
}

}  // namespace halvoran::cli

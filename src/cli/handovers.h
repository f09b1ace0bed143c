// The three hand-overs behind native commands: the installation's own uninstaller, the Worker
// guide page in the user's browser, and a terminal running the program's SSH session to the
// Worker. None waits for the other program's work.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result_records.h"

namespace halvoran::cli {

#ifdef _WIN32
inline constexpr std::string_view UNINSTALLER_FILE_NAME = "uninstall.exe";
// Where to go when there is no uninstaller beside the shell.
inline constexpr std::string_view INSTALLED_APPS_ADVICE =
    "Settings \u203A Apps \u203A Installed apps";
#else
inline constexpr std::string_view UNINSTALLER_FILE_NAME = "uninstall";
// The package ships no uninstaller: what is left is the package manager's removal of the
// Debian package, in the shell's language.
inline constexpr std::string_view PACKAGE_REMOVAL_ADVICE =
    "remove halvoran-desktop with your software manager, or run sudo apt remove halvoran-desktop "
    "in a terminal";
inline constexpr std::string_view PACKAGE_REMOVAL_ADVICE_ZH =
    "在软件管理器中移除 halvoran-desktop，或在终端中运行 sudo apt remove halvoran-desktop";
#endif
// What the last step of the removal is when no uninstaller lies beside the shell.
std::string_view removal_advice(bool ui_locale_zh);
inline constexpr std::string_view GUIDE_MAIN_WINDOW_ONLY =
    "the Worker guide is available only in the main window";

using StartDetached = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// Takes the user's login item away; what it cannot remove stays (the uninstaller goes on).
using RemoveLoginItem = std::function<void()>;

// Starts "uninstall" beside `executable` when it exists, and once it has started takes the
// user's login item away; otherwise answers the advice in the language chosen. The uninstaller
// may run with another account's rights (an administrator's password that the user typed at the
// consent prompt), whose own keys are all it could reach: the login item is the shell's to
// remove, here, as the user who asked. A start that failed (a declined prompt among them) leaves
// it as it was. An empty executable path means it could not be read.
std::expected<core::RemoveDesktopAppResult, std::string> remove_desktop_app(
    const std::filesystem::path& executable, const StartDetached& start,
    const RemoveLoginItem& remove_login_item, bool ui_locale_zh = false);
// The same for the running executable, started as an installer program is (it may ask for
// administrator rights), the login item of the platform's service, and the advice in the
// shell's language.
std::expected<core::RemoveDesktopAppResult, std::string> remove_desktop_app();

using OpenUri = std::function<std::expected<void, std::string>(const std::string&)>;

// Only the main window may send the user to the guide.
std::expected<void, std::string> open_worker_guide(std::string_view window_label,
                                                   const std::string& guide_url,
                                                   const OpenUri& open);

// The command the terminal runs: the program's interactive SSH session to the Worker.
std::vector<std::string> worker_terminal_command(const std::filesystem::path& sidecar, bool plain);

using OpenTerminal = std::function<std::expected<void, std::string>(const std::vector<std::string>&)>;

// `sidecar` is what locate_sidecar found; its error text is the answer when it found nothing.
std::expected<void, std::string> start_worker_terminal(
    bool plain, const std::expected<std::filesystem::path, std::string>& sidecar,
    const OpenTerminal& open);

}  // namespace halvoran::cli

// halvoran-setup-helper.exe, which the Windows installer and its uninstaller carry for their own
// use (never installed): what they, running with an administrator's rights, need of the user's
// session without running the shell with those rights. On its command line:
//   start <program> [arguments...]   starts the program as the desktop's user, never with this
//                                    process's rights; 0 once it has started
//   end-shell                        hands the maintenance exit to the shell that runs in this
//                                    session, as a later start of it would; 0 when a shell took
//                                    it, 1 when none runs
//   is-desktop-user                  0 when this process runs as the desktop's user, 1 when not
// Whatever fails is told on standard output (UTF-16, which the installer's nsExec reads) with
// exit code 1; a command line it does not know ends with 2.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/win32/desktop_user.h"
#include "platform/win32/single_instance.h"
#include "platform/win32/wide_text.h"

namespace {

namespace platform = halvoran::platform;
namespace win32 = halvoran::platform::win32;

// How long the running shell may take to accept the hand-over; it only copies and posts.
constexpr auto HAND_OVER_TIMEOUT = std::chrono::seconds(5);

void tell(std::string_view text) {
    std::wstring output = L"\xFEFF" + win32::to_wide(text) + L"\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), output.data(),
              static_cast<DWORD>(output.size() * sizeof(wchar_t)), &written, nullptr);
}

int end_shell() {
    HWND door = FindWindowExW(HWND_MESSAGE, nullptr, win32::INSTANCE_DOOR_CLASS,
                              win32::instance_window_name(platform::APP_IDENTIFIER).c_str());
    if (door == nullptr) return 1;
    const win32::ForwardedStart start{
        {win32::from_wide(platform::executable_path().native()), "--halvoran-maintenance-exit"},
        ""};
    if (!win32::send_forwarded_start(door, start, HAND_OVER_TIMEOUT)) {
        tell("the running shell did not take the maintenance exit");
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    // Split as the shell splits its own command line, so that the arguments it is started with
    // are the ones the installer was given.
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return 2;
    const std::vector<std::wstring> args(list + std::min(count, 1), list + count);
    LocalFree(list);

    if (args.size() >= 2 && args[0] == L"start") {
        std::vector<std::string> program_args;
        for (size_t i = 2; i < args.size(); ++i) program_args.push_back(win32::from_wide(args[i]));
        auto started = win32::start_as_desktop_user(std::filesystem::path(args[1]), program_args);
        if (!started) {
            tell(started.error());
            return 1;
        }
        return 0;
    }
    if (args.size() == 1 && args[0] == L"end-shell") return end_shell();
    if (args.size() == 1 && args[0] == L"is-desktop-user") {
        auto same = win32::runs_as_desktop_user();
        if (!same) tell(same.error());
        return same && *same ? 0 : 1;
    }
    tell(
        "usage: halvoran-setup-helper.exe start <program> [arguments...] | end-shell | "
        "is-desktop-user");
    return 2;
}

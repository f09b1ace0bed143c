// The real halvoran-desktop.exe under Wine with a display: the set-up sequence writes its log
// in the per-user folders and takes the window hand-off from them, later starts hand over to
// the running shell and end with 0, the maintenance flag ends the running shell with 0 (also
// while its notification-area menu is open), the relaunch helper and the elevated worker run as
// their own process modes beside a running shell, and the Linux-only modes' flags start the
// shell like any other first argument.
// Every wait is for a line in the log, a window or a process's end.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/win32/wide_text.h"
#include "unit/test_support.h"
#include "win32/desktop/wine_desktop.h"
#include "win32/desktop/wine_shell.h"

namespace {

namespace fs = std::filesystem;
namespace platform = halvoran::platform;
using namespace std::chrono_literals;
using namespace halvoran::wine_shell_testing;

// A run with a command line given as UTF-16 as it is, which the UTF-8 argument vectors of the
// child-process seam cannot carry (a lone surrogate).
std::optional<DWORD> run_raw_command_line(std::wstring line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const auto program = shell_path().native();
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return std::nullopt;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

class ShellUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(shell_path())) << shell_path();
        clear_user_folders();
    }
};

TEST_F(ShellUnderWine, SetUpLogsToTheLocalFolderAndLaterStartsHandOverToTheRunningShell) {
    // A stale window hand-off in the roaming folder: the set-up takes it away and says so.
    const auto config = *platform::app_config_dir();
    fs::create_directories(config);
    const auto handoff = config / "desktop-update-window.json";
    std::ofstream(handoff)
        << R"({"schema":"halvoran.desktop-update-window/v1","target_version":"0.0.1",)"
        << R"("created_unix":1,"visible":true,"minimized":false,"focused":true,"origin":"update"})";

    RunningShell shell({});
    EXPECT_NE(wait_for_log("shell_start")
                  .find("platform=windows/x86_64 webview=unavailable (the WebView2 runtime is not "
                        "installed)"),
              std::string::npos);
    wait_for_log("window_update_handoff_rejected");
    EXPECT_FALSE(fs::exists(handoff));
    EXPECT_NE(
        wait_for_log("window_startup_intent_resolved")
            .find("source=post_update_rejected requested=shown effective=shown tray_built=true "
                  "tray_available=true"),
        std::string::npos);
    // No command-line program beside the shell: no speed line, and the window appears all the same.
    EXPECT_NE(wait_for_log("shell_error").find("connection-speed sampler unavailable"),
              std::string::npos);
    wait_for_log("window_webview_created");
    ASSERT_TRUE(wait_for_visibility(true));
    // The configured 362 x 620 inside the frame (the display is at scale 1), centred on its
    // monitor's work area by the first presentation.
    RECT client{}, frame{};
    ASSERT_TRUE(GetClientRect(main_window(), &client));
    EXPECT_EQ(client.right - client.left, 362);
    EXPECT_EQ(client.bottom - client.top, 620);
    ASSERT_TRUE(GetWindowRect(main_window(), &frame));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(
        GetMonitorInfoW(MonitorFromWindow(main_window(), MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT& area = monitor.rcWork;
    EXPECT_LE(std::abs((frame.left - area.left) - (area.right - frame.right)), 1);
    EXPECT_LE(std::abs((frame.top - area.top) - (area.bottom - frame.bottom)), 1);
    // The program's manifest makes its windows aware of each monitor's scale. (Its icon is
    // checked in windows of this process: Wine hands no icon of another process's window.)
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(main_window())),
              DPI_AWARENESS_PER_MONITOR_AWARE);

    // The close button hides the window: a tray exists, and no page could explain the close.
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    wait_for_log("window_dismissed");
    ASSERT_TRUE(wait_for_visibility(false));

    // A login-item start changes nothing; an ordinary one brings the window back. Both end with 0.
    EXPECT_EQ(run_shell({"--halvoran-background"}), 0);
    EXPECT_EQ(run_shell({"--open"}), 0);
    ASSERT_TRUE(wait_for_visibility(true));
    EXPECT_EQ(log_lines("shell_start").size(), 1u) << "a second start opened the log";

    // The maintenance flag anywhere in a later start ends the running shell with 0.
    EXPECT_EQ(run_shell({"--halvoran-background", "--halvoran-maintenance-exit"}), 0);
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_NE(wait_for_log("window_maintenance_exit")
                  .find("installed Desktop accepted an internal maintenance shutdown"),
              std::string::npos);
}

TEST_F(ShellUnderWine, ALoginStartWaitsInTheTrayAndAMaintenanceStartPresentsNothing) {
    // A maintenance invocation as the first start: the log's first lines, and an end with 0.
    EXPECT_EQ(run_shell({"--x", "--halvoran-maintenance-exit"}), 0);
    EXPECT_NE(wait_for_log("window_maintenance_exit")
                  .find("maintenance invocation exited without presenting the shell"),
              std::string::npos);
    EXPECT_TRUE(log_lines("window_startup_intent_resolved").empty());

    RunningShell shell({"--halvoran-background"});
    EXPECT_NE(wait_for_log("window_startup_intent_resolved")
                  .find("source=login requested=hidden effective=hidden tray_built=true"),
              std::string::npos);
    // The next start shows the window the login start left uncreated.
    EXPECT_EQ(run_shell({}), 0);
    EXPECT_NE(wait_for_log("window_webview_created").find("source=user"), std::string::npos);
    ASSERT_TRUE(wait_for_visibility(true));
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    EXPECT_EQ(shell.exit_code(), 0);
}

// The menu runs a modal loop of its own, which takes the quit message: the maintenance exit (an
// installer's, an update's or the user's) ends the menu first, then the shell.
TEST_F(ShellUnderWine, TheMaintenanceExitEndsTheShellWhileItsMenuIsOpenWithinASecond) {
    KeptTrayIcon kept;
    ASSERT_TRUE(kept.shown());
    RunningShell shell({"--halvoran-background"});
    wait_for_log("window_startup_intent_resolved");
    const auto pid = running_shell_pid();
    ASSERT_TRUE(pid);
    // Opened as a user opens it: the right button on the icon in Wine's notification area.
    ASSERT_TRUE(click_icon_in_wine_tray_until(
        [&] { return visible_window_of(*pid, L"#32768") != nullptr; }, Button::right, [] {}))
        << "the menu did not open";

    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    if (!shell.ends_within(1s)) {
        ADD_FAILURE() << "the shell still runs a second after the maintenance exit";
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, *pid)) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    EXPECT_EQ(shell.exit_code(), 0);
    wait_for_log("window_maintenance_exit");
}

TEST_F(ShellUnderWine, TheTrafficMonitorReadsTheStateDirectoryThatTheProgramBesideTheShellNames) {
    // The shell and a stand-in for the command-line program, as halvoran.exe beside it.
    halvoran::testing::TempDir dir;
    const auto program = dir.path() / "halvoran-desktop.exe";
    fs::copy_file(shell_path(), program);
    fs::copy_file(platform::executable_path().parent_path() / "standin_cli.exe",
                  dir.path() / "halvoran.exe");
    // Outside every ANSI code page, as a user's folders may be.
    const auto state = dir.path() / L"\u00E9tat \u5F20\u4E09";
    fs::create_directories(state);
    // The background service's status: connected behind a captive portal, written just now.
    std::ofstream(state / "daemon-status.json")
        << R"({"instance_id":"i1","written_at_unix":)" << std::time(nullptr)
        << R"(,"connection_state":"connected","network_access":"captive",)"
        << R"("captive_portal_url":"http://portal.example/","tunnel_rx_bytes":1,"tunnel_tx_bytes":2})";

    // A login start leaves the window uncreated; the monitor creates it (hidden) for the sign-in.
    RunningShell shell(
        {"--halvoran-background"}, program,
        {{"HALVORAN_STANDIN_STATE_DIR", halvoran::platform::win32::from_wide(state.native())}});
    EXPECT_NE(wait_for_log("window_startup_intent_resolved").find("source=login"),
              std::string::npos);
    EXPECT_NE(wait_for_log("window_webview_created").find("source=captive_portal"),
              std::string::npos);
    EXPECT_TRUE(log_lines("shell_error").empty()) << read_text(log_path());
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    // Its process id file, digits only.
    const auto pid_file = state / "desktop-traffic-monitor";
    const auto bound = std::chrono::steady_clock::now() + HANG_BOUND;
    while (read_text(pid_file).empty() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(20ms);
    const auto pid = read_text(pid_file);
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}, program), 0);
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(ShellUnderWine, TheLinuxUpdatersFlagsAreNoModesHere) {
    // As the first argument they start a shell like any other: the first start stays, a later
    // one hands over to it.
    RunningShell shell({"--halvoran-update-installer"});
    EXPECT_NE(wait_for_log("window_startup_intent_resolved").find("source=user"),
              std::string::npos);
    ASSERT_TRUE(wait_for_visibility(true));
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(wait_for_visibility(false));
    EXPECT_EQ(run_shell({"--halvoran-install-package", "C:\\staging"}), 0);
    ASSERT_TRUE(wait_for_visibility(true));
    EXPECT_EQ(log_lines("shell_start").size(), 1u);
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    EXPECT_EQ(shell.exit_code(), 0);
}

// The prefix's user profile has a name outside every ANSI code page (./dev names the user). A
// shell under it that finds no command-line program beside itself logs where it looked, with the
// profile replaced by the marker.
TEST_F(ShellUnderWine, TheUsersProfileIsScrubbedFromTheLogWhateverItsName) {
    const auto profile = platform::environment_variable("USERPROFILE");
    ASSERT_TRUE(profile);
    halvoran::testing::TempDir dir;
    const auto dir_text = halvoran::platform::win32::from_wide(dir.path().native());
    ASSERT_TRUE(dir_text.starts_with(*profile)) << dir_text << " is not under " << *profile;
    const auto program = dir.path() / "halvoran-desktop.exe";
    fs::copy_file(shell_path(), program);

    RunningShell shell({"--halvoran-background"}, program);
    const auto message = nlohmann::json::parse(wait_for_log("shell_error")).at("message");
    EXPECT_EQ(message, "halvoran-desktop: connection-speed sampler unavailable (sidecar not found at "
                       "<user-home>" +
                           dir_text.substr(profile->size()) + "\\halvoran.exe)");
    EXPECT_EQ(read_text(log_path()).find(*profile), std::string::npos) << read_text(log_path());
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}, program), 0);
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(ShellUnderWine, TheHelperModesRunBesideARunningShellAndNeverHandOver) {
    RunningShell shell({"--halvoran-background"});
    wait_for_log("window_startup_intent_resolved");
    // The elevated worker's entry refuses a line without a valid port or token, silently.
    EXPECT_EQ(run_shell({"--elevated-run"}), 2);
    EXPECT_EQ(run_shell({"--elevated-run", "65536", "token"}), 2);

    // A complete line reaches the worker: it answers on the loopback port with the token, and
    // ends with 1 since its install check fails.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    auto reply = std::async(std::launch::async, [&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        std::string text;
        asio::error_code ec;
        asio::read(socket, asio::dynamic_buffer(text), ec);  // until the worker closes its end
        return text;
    });
    const std::string token(64, 'a');
    EXPECT_EQ(run_shell({"--elevated-run", "+" + std::to_string(port), token, "connect", "--state",
                         "C:\\ProgramData\\Halvoran"}),
              1);
    const auto text = reply.get();
    EXPECT_TRUE(text.starts_with(token + "\n")) << text;
    // The check's first step already fails: no command-line program beside this shell.
    EXPECT_TRUE(text.starts_with(token + "\nsidecar not found at ")) << text;

    // A helper line that is not Unicode text is refused, not run with U+FFFD in its place.
    const std::wstring lone_surrogate(1, wchar_t(0xD800));
    EXPECT_EQ(
        run_raw_command_line(L"halvoran-desktop.exe --elevated-run 1 " + std::wstring(64, L'a') +
                             L" connect --state C:\\st" + lone_surrogate),
        2u);
    EXPECT_EQ(log_lines("shell_start").size(), 1u);

    // The relaunch helper waits for no one here and starts fresh shells, which hand over to the
    // running one; it never becomes a shell itself.
    const auto helper = run_shell({"--halvoran-renderer-relaunch-helper"});
    EXPECT_TRUE(helper == 0 || helper == 1) << helper.value_or(-1);
    EXPECT_EQ(log_lines("shell_start").size(), 1u);
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    EXPECT_EQ(shell.exit_code(), 0);

    // With no shell left, a helper line that is not Unicode text starts no shell at all.
    EXPECT_EQ(run_raw_command_line(L"halvoran-desktop.exe --halvoran-renderer-relaunch-helper " +
                                   lone_surrogate),
              1u);
    EXPECT_EQ(log_lines("shell_start").size(), 1u);

    // With no shell left, the helper's fresh shell stays up: it ends with 0, and a second shell
    // has started (and is ended here).
    EXPECT_EQ(run_shell({"--halvoran-renderer-relaunch-helper"}), 0);
    wait_for_log("shell_start", 2);
    wait_for_log("window_startup_intent_resolved", 2);
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    wait_for_log("window_maintenance_exit", 2);
    EXPECT_TRUE(wait_for_no_window());
}

}  // namespace

// The Windows installer of this build under Wine, as a user and the shell's update use it: it
// installs for the machine into Program Files with an uninstaller, an installed-apps entry and a
// Start-menu entry; the shell runs from there, passes the per-machine install check and runs an
// administrator action; the next version's installer started with an update's arguments waits
// for the ending shell, replaces it and starts the new one with the shell's arguments, as the
// desktop's user; the uninstaller ends the running shell and removes what the installer made,
// the user's login item among it, and only that. The release build's installer, as a user runs
// it: its wizard installs and runs the shell, it installs again over the running shell and starts
// it again, an older installer refuses to replace it, the Start menu's entry starts it, and the
// uninstaller asks before it removes it. Each step is checked by what it left on the machine:
// files, registry values and running shells, and which process started them.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "platform/win32/desktop_user.h"
#include "platform/win32/login_item.h"
#include "platform/win32/wide_text.h"
#include "unit/test_support.h"
#include "win32/desktop/wine_desktop.h"
#include "win32/desktop/wine_install.h"
#include "win32/desktop/wine_shell.h"

namespace {

namespace fs = std::filesystem;
namespace platform = halvoran::platform;
using namespace halvoran::wine_shell_testing;
using platform::win32::from_wide;

// Whether the shell that runs now was started by the desktop's shell (Explorer) itself. Wine
// enforces no administrator token, so the token cannot tell: the process that started the shell
// does. The installer starts the shell as a child of the desktop's shell, whose token it takes
// on Windows; a start with the installer's token would be the child of the installer (or of a
// process of its own).
void expect_started_by_the_desktop_shell() {
    const auto pid = running_shell_pid();
    ASSERT_TRUE(pid) << "no shell runs";
    const auto desktop = platform::win32::desktop_shell_process_id();
    ASSERT_TRUE(desktop) << desktop.error();
    EXPECT_EQ(parent_process_id(*pid), std::optional<DWORD>(*desktop))
        << "the shell was not started as the desktop's user";
}

// Both values of the user's login item, as the shell's own enable writes them.
void enable_the_login_item(const fs::path& shell) {
    platform::win32::RegistryLoginItem login_item("Halvoran", "--halvoran-background", {},
                                                  [shell] { return shell; });
    const auto enabled = login_item.enable();
    ASSERT_TRUE(enabled) << enabled.error();
    ASSERT_TRUE(registry_value_exists(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"));
    ASSERT_TRUE(registry_value_exists(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, L"Halvoran"));
}

void expect_no_login_item() {
    EXPECT_FALSE(registry_value_exists(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"));
    EXPECT_FALSE(registry_value_exists(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, L"Halvoran"));
}

// The uninstaller as the installed-apps list starts it: it runs on from a copy of itself, whose
// window asks first; the Uninstall button is clicked as the user clicks it.
void uninstall_with_its_confirmation(const fs::path& install_dir) {
    ASSERT_EQ(run_through_the_shell(install_dir / "uninstall.exe", L""), 0u);
    HWND confirmation =
        wait_for_window([] { return visible_window_captioned(L"Halvoran Uninstall"); });
    ASSERT_TRUE(confirmation) << "the uninstaller asked nothing";
    // Nothing goes before the user has said so.
    EXPECT_TRUE(fs::exists(install_dir / "halvoran-desktop.exe"));
    ASSERT_TRUE(click_dialog_button(confirmation, IDOK, L"&Uninstall"))
        << window_text(GetDlgItem(confirmation, IDOK));
}

class InstallerUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        install_dir = halvoran::wine_shell_testing::install_dir();
        installed_shell = install_dir / "halvoran-desktop.exe";
        ASSERT_FALSE(fs::exists(install_dir)) << install_dir;
        clear_user_folders();
    }
    void TearDown() override {
        // Whatever a failed step left running or installed goes, so that the next tests find
        // neither a shell to hand over to nor an install.
        end_the_running_shell();
        remove_install();
    }

    fs::path install_dir;
    fs::path installed_shell;
};

TEST_F(InstallerUnderWine, InstallsRunsUpdatesAndUninstallsForTheMachine) {
    // The version before this one, silently, as an administrator deploys it.
    const auto previous = installer(HALVORAN_PREVIOUS_VERSION);
    ASSERT_TRUE(fs::exists(previous)) << previous;
    run_through_the_shell(previous, L"/S");
    ASSERT_TRUE(fs::exists(installed_shell));
    EXPECT_TRUE(fs::exists(install_dir / "uninstall.exe"));
    EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayVersion"),
              platform::win32::to_wide(HALVORAN_PREVIOUS_VERSION));
    EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"QuietUninstallString"),
              L"\"" + installed_shell.parent_path().native() + L"\\uninstall.exe\" /S");
    EXPECT_TRUE(fs::exists(common_programs() / "Halvoran.lnk"));

    // The command-line program's own installer puts it beside the shell (here a stand-in that
    // records how it was started).
    halvoran::testing::TempDir records;
    const auto record = records.path() / "record.jsonl";
    fs::copy_file(platform::executable_path().parent_path() / "standin_recorder.exe",
                  install_dir / "halvoran.exe");
    const Environment env{{"HALVORAN_STANDIN_RECORD", from_wide(record.native())}};

    RunningShell shell({}, installed_shell, env);
    wait_for_log("window_startup_intent_resolved");
    EXPECT_EQ(running_shell_program(), installed_shell);

    // An administrator action of the installed shell: its elevated copy passes the per-machine
    // install check and runs the command-line program beside it, which answers on the loopback
    // port through the copy.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    auto reply = std::async(std::launch::async, [&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        std::string text;
        asio::error_code ec;
        asio::read(socket, asio::dynamic_buffer(text), ec);
        return text;
    });
    const std::string token(64, 'b');
    run_shell({"--elevated-run", std::to_string(acceptor.local_endpoint().port()), token, "connect",
               "--state", "C:\\ProgramData\\Halvoran"},
              installed_shell, env);
    EXPECT_TRUE(reply.get().starts_with(token + "\n"));
    // The program beside the installed shell ran it (the first run is the shell's own status).
    bool ran = false;
    std::istringstream runs(read_text(record));
    for (std::string line; std::getline(runs, line);) {
        const auto run = nlohmann::json::parse(line);
        ran = ran ||
              (run["program"] == from_wide((install_dir / "halvoran.exe").native()) &&
               run["args"] == nlohmann::json{"connect", "--state", "C:\\ProgramData\\Halvoran"});
    }
    EXPECT_TRUE(ran) << read_text(record);

    // This version's installer with the arguments of an update's hand-over, started while the
    // shell is still running; the shell then ends, as it does once the installer has started.
    const auto current = installer(HALVORAN_VERSION_TEXT);
    auto update = std::async(std::launch::async, [&] {
        return run_through_the_shell(
            current, L"/P /R /UPDATE /ARGS --halvoran-background /HALVORAN_RESTORE_TUNNEL=1");
    });
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}), 0);
    EXPECT_EQ(shell.exit_code(), 0);
    update.get();
    EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayVersion"),
              platform::win32::to_wide(HALVORAN_VERSION_TEXT));
    // The new shell, from Program Files, with the old one's arguments (a login start leaves the
    // window hidden) and without the installer's own.
    wait_for_log("shell_start", 2);
    EXPECT_NE(wait_for_log("window_startup_intent_resolved", 2).find("source=login"),
              std::string::npos);
    EXPECT_EQ(running_shell_program(), installed_shell);
    expect_started_by_the_desktop_shell();

    // The user's login item, which the uninstaller takes away with the program.
    enable_the_login_item(installed_shell);

    // The uninstaller, as the installed-apps list starts it quietly: it runs on from a copy of
    // itself, so the results are waited for. The command-line program's file stays.
    run_through_the_shell(install_dir / "uninstall.exe", L"/S");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(install_dir / "uninstall.exe"); }));
    EXPECT_TRUE(wait_until([] { return !running_shell_program(); }));
    EXPECT_FALSE(fs::exists(installed_shell));
    EXPECT_TRUE(fs::exists(install_dir / "halvoran.exe"));
    EXPECT_FALSE(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayName"));
    expect_no_login_item();
    EXPECT_FALSE(fs::exists(common_programs() / "Halvoran.lnk"));
    EXPECT_EQ(log_lines("window_maintenance_exit").size(), 2u);
}

TEST_F(InstallerUnderWine, TheReleaseInstallerInstallsRestartsRefusesADowngradeAndUninstalls) {
    const auto release = release_installer();
    ASSERT_TRUE(release) << "run through ./dev test-windows, which builds the release installer";
    ASSERT_TRUE(fs::exists(*release)) << *release;

    // Its wizard, as a user goes through it: the welcome page, the installation, and the finish
    // page, which offers to run Halvoran (checked) and runs it once Finish is clicked.
    {
        StartedThroughTheShell setup(*release, L"");
        ASSERT_TRUE(setup.opened() && setup.pid() != 0);
        HWND wizard = wait_for_window([&] { return visible_window_of(setup.pid(), L"#32770"); });
        ASSERT_TRUE(wizard) << "the installer showed no wizard";
        EXPECT_EQ(window_text(wizard), platform::win32::to_wide("Halvoran " HALVORAN_VERSION_TEXT));
        ASSERT_TRUE(click_dialog_button(wizard, IDOK, L"&Install"))
            << window_text(GetDlgItem(wizard, IDOK));
        const auto installed = platform::win32::to_wide("Halvoran " HALVORAN_VERSION_TEXT
                                                        " has been installed on this computer.");
        ASSERT_TRUE(wait_for_window([&] {
            return child_window_with_text(wizard, installed, false);
        })) << "no finish page: "
            << from_wide(child_texts(wizard));
        HWND run = child_window_with_text(wizard, L"&Run Halvoran");
        ASSERT_TRUE(run) << "the finish page offers no run: " << from_wide(child_texts(wizard));
        EXPECT_EQ(SendMessageW(run, BM_GETCHECK, 0, 0), BST_CHECKED);
        ASSERT_TRUE(click_dialog_button(wizard, IDOK, L"&Finish"));
        EXPECT_EQ(setup.wait(), 0u);
    }
    ASSERT_TRUE(fs::exists(installed_shell));
    // The release build's own shell, not the test build's.
    EXPECT_EQ(read_text(installed_shell),
              read_text(release->parent_path() / "halvoran-desktop.exe"));
    EXPECT_NE(wait_for_log("window_startup_intent_resolved").find("source=user"),
              std::string::npos);
    EXPECT_EQ(running_shell_program(), installed_shell);
    expect_started_by_the_desktop_shell();
    const auto first = running_shell_pid();

    // Installed again while the shell runs: the shell ends and starts again, in the tray.
    EXPECT_EQ(run_through_the_shell(*release, L"/S"), 0u);
    wait_for_log("window_maintenance_exit");
    EXPECT_NE(wait_for_log("window_startup_intent_resolved", 2).find("source=login"),
              std::string::npos);
    const auto second = running_shell_pid();
    EXPECT_TRUE(second && second != first);
    expect_started_by_the_desktop_shell();

    // An older installer does not replace it: quietly it only ends with its code; with its window
    // it says why first. The shell goes on.
    const auto previous = installer(HALVORAN_PREVIOUS_VERSION);
    EXPECT_EQ(run_through_the_shell(previous, L"/S"), NEWER_INSTALLED_EXIT_CODE);
    {
        StartedThroughTheShell setup(previous, L"");
        ASSERT_TRUE(setup.opened() && setup.pid() != 0);
        HWND message = wait_for_window([&] { return visible_window_of(setup.pid(), L"#32770"); });
        ASSERT_TRUE(message) << "the older installer said nothing";
        EXPECT_TRUE(child_window_with_text(
            message,
            platform::win32::to_wide(
                "Halvoran " HALVORAN_VERSION_TEXT
                " is installed, which is newer than the version " HALVORAN_PREVIOUS_VERSION
                " in this installer."),
            false))
            << "the message does not say why";
        ASSERT_TRUE(click_dialog_button(message, IDOK, L"OK"));
        EXPECT_EQ(setup.wait(), NEWER_INSTALLED_EXIT_CODE);
    }
    EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayVersion"),
              platform::win32::to_wide(HALVORAN_VERSION_TEXT));
    EXPECT_EQ(running_shell_pid(), second);
    EXPECT_EQ(log_lines("window_maintenance_exit").size(), 1u);

    // Ended, and started again from the Start menu's entry as the user starts it.
    EXPECT_EQ(run_shell({"--halvoran-maintenance-exit"}, installed_shell), 0);
    ASSERT_TRUE(wait_until([] { return !running_shell_program(); }));
    StartedThroughTheShell from_start_menu(common_programs() / "Halvoran.lnk", L"");
    EXPECT_TRUE(from_start_menu.opened());
    EXPECT_NE(wait_for_log("window_startup_intent_resolved", 3).find("source=user"),
              std::string::npos);
    EXPECT_EQ(running_shell_program(), installed_shell);

    // The uninstaller asks first, then ends the shell and removes it all.
    enable_the_login_item(installed_shell);
    uninstall_with_its_confirmation(install_dir);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(install_dir / "uninstall.exe"); }));
    EXPECT_TRUE(wait_until([] { return !running_shell_program(); }));
    EXPECT_FALSE(fs::exists(installed_shell));
    EXPECT_FALSE(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayName"));
    EXPECT_FALSE(fs::exists(common_programs() / "Halvoran.lnk"));
    expect_no_login_item();
    EXPECT_TRUE(wait_until([] { return !visible_window_captioned(L"Halvoran Uninstall"); }));
}

}  // namespace

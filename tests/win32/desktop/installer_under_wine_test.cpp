// The Windows installer of this build under Wine, as a user and the shell's update use it: it
// installs for the machine into Program Files with an uninstaller, an installed-apps entry and a
// Start-menu entry; the shell runs from there, passes the per-machine install check and runs an
// administrator action; the next version's installer started with an update's arguments waits
// for the ending shell, replaces it and starts the new one with the shell's arguments; the
// uninstaller ends the running shell and removes what the installer made, and only that. Each
// step is checked by what it left on the machine: files, registry values and running shells.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "platform/win32/wide_text.h"
#include "unit/test_support.h"
#include "win32/desktop/wine_install.h"
#include "win32/desktop/wine_shell.h"

namespace {

namespace fs = std::filesystem;
namespace platform = halvoran::platform;
using namespace halvoran::wine_shell_testing;
using platform::win32::from_wide;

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

    // The user's login item, which the uninstaller takes away with the program.
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &run, nullptr),
              ERROR_SUCCESS);
    const std::wstring command = L"\"" + installed_shell.native() + L"\" --halvoran-background";
    RegSetValueExW(run, L"Halvoran", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);

    // The uninstaller, as the installed-apps list starts it quietly: it runs on from a copy of
    // itself, so the results are waited for. The command-line program's file stays.
    run_through_the_shell(install_dir / "uninstall.exe", L"/S");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(install_dir / "uninstall.exe"); }));
    EXPECT_TRUE(wait_until([] { return !running_shell_program(); }));
    EXPECT_FALSE(fs::exists(installed_shell));
    EXPECT_TRUE(fs::exists(install_dir / "halvoran.exe"));
    EXPECT_FALSE(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayName"));
    EXPECT_FALSE(registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"));
    EXPECT_FALSE(fs::exists(common_programs() / "Halvoran.lnk"));
    EXPECT_EQ(log_lines("window_maintenance_exit").size(), 2u);
}

}  // namespace

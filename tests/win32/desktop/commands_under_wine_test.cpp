// The shell's commands in the shell that the installer put into Program Files, under Wine with a
// display, called through the test build's automation channel as the page calls them: the
// dispatcher's own answers, the command-line program beside the installed shell within its
// allow-list and, elevated, through the consent prompt (a stand-in PowerShell) and the elevated
// copy's install check, the login item in the user's registry, the hand-overs to the page opener
// and the terminal, and an update found on a loopback feed, downloaded with progress, verified,
// and installed by the next version's installer while the shell's menu is open, whose restarted
// shell (the desktop user's, not the installer's) takes the hand-offs; the shell takes its login
// item away and starts the uninstaller, which asks, then removes it all. Results are read from
// the machine: the stand-ins' records, the registry, the files, the running shell, the process
// that started it and its log.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/win32/desktop_user.h"
#include "platform/win32/system_programs.h"
#include "platform/win32/wide_text.h"
#include "unit/test_support.h"
#include "win32/desktop/automation_client.h"
#include "win32/desktop/user_environment.h"
#include "win32/desktop/wine_desktop.h"
#include "win32/desktop/wine_install.h"
#include "win32/desktop/wine_shell.h"
#include "win32/services_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace platform = halvoran::platform;
namespace services_test = halvoran::services_test;
using namespace halvoran::wine_shell_testing;
using nlohmann::json;
using platform::win32::from_wide;

fs::path installed_shell() {
    return install_dir() / "halvoran-desktop.exe";
}
fs::path installed_cli() {
    return install_dir() / "halvoran.exe";
}

json resolved(json value) {
    return {{"resolve", std::move(value)}};
}
json rejected(std::string text) {
    return {{"reject", std::move(text)}};
}

// The loopback servers that ./dev test-windows starts beside Wine ($HALVORAN_TEST_UPDATE_PEER):
// their ports and certificate authority, from the file they wrote.
std::optional<std::vector<std::pair<std::string, std::string>>> update_peer() {
    const auto dir = platform::environment_variable("HALVORAN_TEST_UPDATE_PEER");
    if (!dir) return std::nullopt;
    std::ifstream in(fs::path(platform::win32::to_wide(*dir)) / "peer.txt");
    std::vector<std::pair<std::string, std::string>> values;
    for (std::string key, value; in >> key >> value;) values.emplace_back(key, value);
    return values;
}

class CommandsUnderWine : public ::testing::Test {
  protected:
    // The version before this one, installed once for every test as an administrator deploys
    // it, with the command-line program (a stand-in) beside it.
    static void SetUpTestSuite() {
        remove_install();
        run_through_the_shell(installer(HALVORAN_PREVIOUS_VERSION), L"/S");
        std::error_code ec;
        fs::copy_file(platform::executable_path().parent_path() / "standin_cli.exe",
                      installed_cli(), ec);
    }
    static void TearDownTestSuite() {
        end_the_running_shell();
        remove_install();
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(installed_shell())) << installed_shell();
        clear_user_folders();
    }
    void TearDown() override { end_the_running_shell(); }

    // The installed shell as the Start menu starts it, connected to this test's channel, its
    // command-line program recording into `record`.
    void start_shell(Environment env = {}) {
        env.push_back(client.variable());
        env.emplace_back("HALVORAN_STANDIN_RECORD", from_wide(record.native()));
        env.emplace_back("HALVORAN_STANDIN_STATE_DIR", from_wide(state.path().native()));
        shell.emplace(std::vector<std::string>{}, installed_shell(), env);
        ASSERT_TRUE(client.accept()) << read_text(log_path());
    }

    // The command-line program's runs with these arguments.
    std::vector<json> cli_runs(const json& args) const {
        std::vector<json> runs;
        for (const auto& run : services_test::read_records(record))
            if (run["args"] == args) runs.push_back(run);
        return runs;
    }

    halvoran::testing::TempDir records;
    halvoran::testing::TempDir state;
    fs::path record = records.path() / "record.jsonl";
    AutomationClient client;
    std::optional<RunningShell> shell;
};

TEST_F(CommandsUnderWine, TheDispatcherAnswersEachCallOnceAsThePageWould) {
    start_shell();
    struct Case {
        const char* what;
        std::string command;
        json args;
        std::string window;
        json answer;
    };
    const std::vector<Case> cases = {
        {"a name that is no command", "no_such_command", json::object(), "main",
         rejected("command no_such_command not found")},
        {"a missing argument", "run_cli", json::object(), "main",
         rejected("command run_cli is missing its argument `args`")},
        {"an argument of the wrong type",
         "set_launch_at_login",
         {{"enabled", "yes"}},
         "main",
         rejected("argument `enabled` of command set_launch_at_login must be true or false")},
        {"a command of another platform", "get_tunnel_at_boot", json::object(), "main",
         rejected("the native tunnel boot service is not available on this platform")},
        {"the Dock",
         "set_show_in_dock",
         {{"show", true}},
         "main",
         rejected("The Dock preference only exists on macOS.")},
        {"the guide from another window", "open_worker_guide", json::object(), "captive-portal",
         rejected("the Worker guide is available only in the main window")},
        {"a refused vector",
         "run_cli",
         {{"args", {"rm", "-rf"}}},
         "main",
         rejected("renderer is not allowed to run `rm -rf`")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.call(c.command, c.args, c.window), c.answer) << c.what;
    }

    // A synchronous and an asynchronous answer, each a record of this shell.
    const auto preferences = client.call("get_shell_preferences");
    EXPECT_EQ(preferences["resolve"]["tray_available"], true) << preferences;
    const auto diagnostics = client.call("get_shell_diagnostics");
    EXPECT_EQ(diagnostics["resolve"]["log_path"], from_wide(log_path().native())) << diagnostics;
    EXPECT_NE(diagnostics["resolve"]["webview_runtime"].dump().find("WebView2"), std::string::npos)
        << diagnostics;
    EXPECT_TRUE(cli_runs(json::array({"rm", "-rf"})).empty());
}

TEST_F(CommandsUnderWine,
       TheProgramBesideTheInstalledShellRunsAndAnAdministratorActionPassesTheCheck) {
    // The consent prompt: PowerShell's Start-Process -Verb RunAs, here a stand-in that starts
    // what the script names.
    const auto powershell = platform::win32::powershell_program();
    ASSERT_TRUE(powershell) << powershell.error();
    services_test::SystemProgramStandIn prompt(*powershell, L"standin_powershell");
    start_shell();

    const auto status = client.call("run_cli", {{"args", {"status", "--json"}}});
    ASSERT_TRUE(status.contains("resolve")) << status;
    EXPECT_EQ(status["resolve"]["code"], 0);
    EXPECT_EQ(json::parse(status["resolve"]["stdout"].get<std::string>())["data"]["args"],
              json({"status", "--json"}));

    // The elevated copy is the installed shell itself; its install check passes, and it runs
    // the program beside it with the state directory that program named.
    const auto elevated = client.call("run_elevated", {{"args", {"connect"}}});
    EXPECT_EQ(elevated["resolve"]["status"], "ok") << elevated;
    const auto connect =
        cli_runs(json::array({"connect", "--state", from_wide(state.path().native())}));
    ASSERT_EQ(connect.size(), 1u) << read_text(record);
    EXPECT_EQ(connect[0]["program"], from_wide(installed_cli().native()));
    bool prompted = false;
    for (const auto& run : services_test::read_records(record)) {
        prompted = prompted || services_test::ascii_lower(run["program"].get<std::string>()) ==
                                   services_test::ascii_lower(from_wide(powershell->native()));
    }
    EXPECT_TRUE(prompted) << read_text(record);
}

TEST_F(CommandsUnderWine, TheLoginItemAndTheHandOversReachTheSystem) {
    const auto rundll32 = platform::win32::rundll32_program();
    const auto cmd = platform::win32::cmd_program();
    ASSERT_TRUE(rundll32 && cmd);
    services_test::SystemProgramStandIn opener(*rundll32, L"standin_recorder");
    services_test::SystemProgramStandIn console(*cmd, L"standin_recorder");
    start_shell();

    // The login item starts the installed shell in the background.
    EXPECT_EQ(client.call("set_launch_at_login", {{"enabled", true}}),
              resolved({{"enabled", true}}));
    EXPECT_EQ(registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"),
              L"\"" + installed_shell().native() + L"\" --halvoran-background");
    EXPECT_EQ(client.call("get_launch_at_login")["resolve"]["enabled"], true);
    EXPECT_EQ(client.call("set_launch_at_login", {{"enabled", false}}),
              resolved({{"enabled", false}}));
    EXPECT_FALSE(registry_text(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"));

    // The guide opens in the browser through the page opener; the terminal, without Windows
    // Terminal, through cmd's start.
    EXPECT_EQ(client.call("open_worker_guide"), resolved(nullptr));
    EXPECT_EQ(client.call("open_worker_terminal"), resolved(nullptr));
    const auto runs = services_test::wait_for_records(record, 3);
    std::vector<json> handed;
    for (const auto& run : runs)
        if (run["program"] != from_wide(installed_cli().native())) handed.push_back(run["args"]);
    // The opener and the terminal start on their own; either may write its record first.
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(
        handed,
        (std::vector<json>{
            {"/D", "/C", "start", "", from_wide(installed_cli().native()), "ssh", "terminal"},
            {"url.dll,FileProtocolHandler", "https://halvoran.example/agents/"}}))
        << read_text(record);
}

// Last of the suite: the update replaces the installed shell, and the uninstaller removes it.
TEST_F(CommandsUnderWine, AnUpdateIsInstalledByTheNextInstallerAndTheUninstallerRemovesIt) {
    const auto peer = update_peer();
    ASSERT_TRUE(peer) << "run through ./dev test-windows, which starts the update feed";
    std::string port, ca;
    for (const auto& [key, value] : *peer) {
        if (key == "trusted") port = value;
        if (key == "ca") ca = value;
    }
    const auto feed = "https://localhost:" + port + "/installer-feed";
    const Environment feeds{
        {"HALVORAN_TEST_UPDATE_FEEDS", feed + " " + feed + " " + feed + " " + feed},
        {"HALVORAN_TEST_UPDATE_CA_FILE", "Z:" + ca}};
    // The shell that the installer starts is the desktop user's, with the user's own environment
    // and not the installer's (nor so the ending shell's): it finds this test's channel and feed
    // there, and is told no other running version.
    Environment users = feeds;
    users.push_back(client.variable());
    UserEnvironment user_environment(users);
    Environment env = feeds;
    env.emplace_back("HALVORAN_TEST_UPDATE_RUNNING_VERSION", HALVORAN_PREVIOUS_VERSION);
    start_shell(env);
    const auto old_shell = running_shell_pid();
    ASSERT_TRUE(old_shell);

    const auto offer = client.call("desktop_update_check");
    ASSERT_EQ(offer["resolve"]["version"], HALVORAN_VERSION_TEXT) << offer << read_text(log_path());

    // Its menu is open, as the user may have it: the update replaces the shell all the same.
    ASSERT_TRUE(click_icon_in_wine_tray_until(
        [&] { return visible_window_of(*old_shell, L"#32768") != nullptr; }, Button::right, [] {}))
        << "the menu did not open";

    // The install answers nothing when it succeeds: the shell hands over to the installer and
    // ends, and the installer starts the new shell, which connects again.
    client.send({{"id", "install"},
                 {"cmd", "desktop_update_install"},
                 {"args",
                  {{"version", HALVORAN_VERSION_TEXT},
                   {"restoreTunnel", true},
                   {"onProgress", {{"__halvoranChannel", 7}}}}}});
    EXPECT_EQ(shell->exit_code(), 0) << read_text(log_path());
    ASSERT_TRUE(client.accept()) << read_text(log_path());
    const auto received = client.received();
    uint64_t progress = 0;
    for (const auto& line : received) {
        EXPECT_NE(line.value("id", json()), "install") << line;
        if (line.value("channel", 0) == 7) {
            EXPECT_EQ(line["index"], progress++) << line;
        }
    }
    EXPECT_GT(progress, 0u);
    EXPECT_EQ(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayVersion"),
              platform::win32::to_wide(HALVORAN_VERSION_TEXT));
    EXPECT_EQ(running_shell_program(), installed_shell());
    // Started by the desktop's shell (Explorer), whose child it is, and so with its token on
    // Windows: not by the installer, which Wine lets run without an administrator's token.
    const auto new_shell = running_shell_pid();
    const auto desktop = platform::win32::desktop_shell_process_id();
    ASSERT_TRUE(new_shell && desktop);
    EXPECT_EQ(parent_process_id(*new_shell), std::optional<DWORD>(*desktop));
    EXPECT_NE(
        wait_for_log("authorization_requested")
            .find("origin=update-install target=" HALVORAN_VERSION_TEXT " restore_tunnel=true"),
        std::string::npos);

    // The new shell took the window's hand-off, and its page is told to restore the tunnel.
    wait_for_log("window_update_handoff_consumed");
    EXPECT_EQ(client.call("desktop_update_handoff"),
              resolved({{"recovering", true}, {"target_version", HALVORAN_VERSION_TEXT}}));
    EXPECT_EQ(client.call("desktop_update_handoff_complete", {{"outcome", "restored"}}),
              resolved(nullptr));
    // It is the version it says it is: the same feed offers it nothing.
    EXPECT_EQ(client.call("desktop_update_check"), resolved(nullptr));

    // The uninstaller beside the shell, started as the page's "remove" does. The shell takes its
    // login item away itself, as the user who asked: the uninstaller may run as another account.
    // Once the user has confirmed, the uninstaller ends the shell and takes the installation
    // away, but for the command-line program's own file.
    EXPECT_EQ(client.call("set_launch_at_login", {{"enabled", true}}),
              resolved({{"enabled", true}}));
    const auto uninstaller = install_dir() / "uninstall.exe";
    EXPECT_EQ(client.call("remove_desktop_app"),
              resolved({{"removed", true}, {"detail", from_wide(uninstaller.native())}}));
    EXPECT_FALSE(registry_value_exists(HKEY_CURRENT_USER, RUN_KEY, L"Halvoran"));
    EXPECT_FALSE(registry_value_exists(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, L"Halvoran"));
    HWND confirmation =
        wait_for_window([] { return visible_window_captioned(L"Halvoran Uninstall"); });
    ASSERT_TRUE(confirmation) << "the uninstaller asked nothing";
    EXPECT_TRUE(running_shell_program()) << "the shell ended before the user confirmed";
    ASSERT_TRUE(click_dialog_button(confirmation, IDOK, L"&Uninstall"))
        << window_text(GetDlgItem(confirmation, IDOK));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(uninstaller); }));
    EXPECT_TRUE(wait_until([] { return !running_shell_program(); }));
    EXPECT_FALSE(fs::exists(installed_shell()));
    EXPECT_TRUE(fs::exists(installed_cli()));
    EXPECT_FALSE(registry_text(HKEY_LOCAL_MACHINE, UNINSTALL_KEY, L"DisplayName"));
    // Its window closes itself once it is done: nothing is left for the user to dismiss.
    EXPECT_TRUE(wait_until([] { return !visible_window_captioned(L"Halvoran Uninstall"); }));
}

}  // namespace

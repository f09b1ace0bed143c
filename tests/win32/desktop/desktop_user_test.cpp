// Starting a program as the desktop's user, as the installer does it for the shell (a display
// is needed: the desktop's shell, Explorer, is Wine's desktop process there): the program is a
// child of the desktop's shell, whose token it takes on Windows, runs in its own folder with its
// arguments, and has the user's own environment, not the starter's; the starter is told that
// it runs as that user.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process_info.h"
#include "platform/win32/desktop_user.h"
#include "platform/win32/wide_text.h"
#include "unit/test_support.h"
#include "win32/desktop/user_environment.h"
#include "win32/services_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace platform = halvoran::platform;
namespace services_test = halvoran::services_test;
using platform::win32::from_wide;

TEST(DesktopUser, AProgramStartsAsAChildOfTheDesktopShellWithTheUsersOwnEnvironment) {
    halvoran::testing::TempDir dir;
    const auto program = dir.path() / L"stand-in \u00E9t\u00E9.exe";
    fs::copy_file(platform::executable_path().parent_path() / "standin_recorder.exe", program);
    // Where the stand-in records: the user's environment names one file, this process's another.
    const auto users = dir.path() / "users.jsonl";
    const auto starters = dir.path() / "starters.jsonl";
    halvoran::wine_shell_testing::UserEnvironment user_environment(
        {{"HALVORAN_STANDIN_RECORD", from_wide(users.native())}});
    SetEnvironmentVariableW(L"HALVORAN_STANDIN_RECORD", starters.c_str());

    const auto shell = platform::win32::desktop_shell_process_id();
    ASSERT_TRUE(shell) << shell.error();
    const auto started =
        platform::win32::start_as_desktop_user(program, {"--halvoran-background", "a b", "\u5F20"});
    SetEnvironmentVariableW(L"HALVORAN_STANDIN_RECORD", nullptr);
    ASSERT_TRUE(started) << started.error();

    const auto records = services_test::wait_for_records(users, 1);
    ASSERT_EQ(records.size(), 1u) << "the program did not run with the user's environment";
    EXPECT_EQ(records[0]["parent"], *shell) << "the program is not the desktop shell's child";
    EXPECT_EQ(records[0]["program"], from_wide(program.native()));
    EXPECT_EQ(services_test::record_args(records[0]),
              (std::vector<std::string>{"--halvoran-background", "a b", "\u5F20"}));
    EXPECT_EQ(records[0]["directory"], from_wide(dir.path().native()));
    EXPECT_FALSE(fs::exists(starters)) << "the program took the starter's environment";

    EXPECT_EQ(platform::win32::runs_as_desktop_user(), true);
    EXPECT_FALSE(platform::win32::start_as_desktop_user("standin_recorder.exe", {}));
}

}  // namespace

// The hand-overs under Wine: the page opener and cmd replaced by stand-ins at their absolute
// System32 paths (Windows Terminal is absent in a Wine prefix, so the terminal opens through
// cmd's "start"). The uninstaller's hand-over is the shared unit table's, run here too.
#include <gtest/gtest.h>

#include "cli/handovers.h"
#include "core/path_text.h"
#include "platform/child_process.h"
#include "platform/win32/handover.h"
#include "platform/win32/system_programs.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using services_test::ScopedEnvironment;
using services_test::SystemProgramStandIn;
using services_test::TempFolder;

std::filesystem::path system32(std::wstring_view name) {
    auto folder = platform::win32::system32_folder();
    EXPECT_TRUE(folder) << folder.error();
    return folder ? *folder / name : std::filesystem::path();
}

class Handover : public ::testing::Test {
  protected:
    std::filesystem::path record_path() const { return records_.path() / L"record.jsonl"; }

    TempFolder records_{L"halvoran-handover-records"};
    ScopedEnvironment record_{L"HALVORAN_STANDIN_RECORD", record_path().wstring()};
    platform::HandoverBackend backend_ = platform::win32::win32_handover_backend();
};

TEST_F(Handover, ThePageOpenerIsRundll32sUrlHandlerForWebAddressesOnly) {
    SystemProgramStandIn rundll32(system32(L"rundll32.exe"), L"standin_recorder");
    const std::string guide = "https://halvoran.example/agents/?from=desktop&lang=zh-CN";
    ASSERT_TRUE(backend_.open_uri(guide));
    const auto records = services_test::wait_for_records(record_path(), 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(services_test::ascii_lower(records[0].at("program").get<std::string>()),
              services_test::ascii_lower(core::path_text(system32(L"rundll32.exe"))));
    EXPECT_EQ(services_test::record_args(records[0]),
              (std::vector<std::string>{"url.dll,FileProtocolHandler", guide}));

    // The URL handler would start a program or open a file just as readily.
    for (const std::string refused : {"C:\\Windows\\System32\\calc.exe", "file:///C:/x.exe", "shell:startup"}) {
        EXPECT_FALSE(backend_.open_uri(refused)) << refused;
    }
}

TEST_F(Handover, WithoutWindowsTerminalTheTerminalOpensThroughCmdStart) {
    SystemProgramStandIn cmd(system32(L"cmd.exe"), L"standin_recorder");
    const std::filesystem::path sidecar = L"C:\\Program Files\\Halvoran \u2019s\\halvoran.exe";
    for (const bool plain : {false, true}) {
        std::filesystem::remove(record_path());
        ASSERT_TRUE(cli::start_worker_terminal(plain, sidecar, backend_.open_terminal));
        const auto records = services_test::wait_for_records(record_path(), 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(services_test::ascii_lower(records[0].at("program").get<std::string>()),
                  services_test::ascii_lower(core::path_text(system32(L"cmd.exe"))));
        std::vector<std::string> expected = {"/D", "/C", "start", "", core::path_text(sidecar), "ssh",
                                             "terminal"};
        if (plain) expected.emplace_back("--plain");
        EXPECT_EQ(services_test::record_args(records[0]), expected);
        // cmd reads its own command line: the empty title must be there as "" for "start".
        EXPECT_NE(records[0].at("command_line").get<std::string>().find(" start \"\" "), std::string::npos);
    }
}

// Installers and the uninstaller go through the shell (ShellExecuteExW), which starts a program
// that asks for administrator rights where CreateProcessW refuses it. Every argument arrives as
// it was given, and the program is left running.
TEST_F(Handover, AnInstallerProgramStartsThroughTheShellWithEveryArgument) {
    TempFolder folder(L"Halvoran Installer \u2019\u5F20");
    const auto installer = folder.path() / L"Halvoran-setup.exe";
    std::filesystem::copy_file(services_test::tool(L"standin_recorder"), installer);
    platform::ChildSpec spec;
    spec.program = installer;
    spec.args = {"/P", "/R", "/UPDATE", "/ARGS", "--halvoran-background", "with space",
                 "C:\\dir\\", "quote\"inside", "", "\u00e9t\u00e9"};
    ASSERT_TRUE(platform::start_installer_program(spec));
    const auto records = services_test::wait_for_records(record_path(), 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("program"), core::path_text(installer));
    EXPECT_EQ(services_test::record_args(records[0]), spec.args);

    platform::ChildSpec missing;
    missing.program = folder.path() / L"no-such-installer.exe";
    auto refused = platform::start_installer_program(missing);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    platform::ChildSpec relative;
    relative.program = L"Halvoran-setup.exe";
    EXPECT_FALSE(platform::start_installer_program(relative));
}

TEST(TerminalFallback, WindowsTerminalFirstCmdOnlyWhenItCannotStartAndNothingCmdWouldReadOtherwise) {
    std::vector<platform::ChildSpec> started;
    platform::win32::TerminalPrograms programs;
    programs.terminal = [] { return std::filesystem::path(L"C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\wt.exe"); };
    programs.cmd = [] { return std::filesystem::path(L"C:\\Windows\\System32\\cmd.exe"); };
    bool terminal_starts = true;
    programs.start = [&](const platform::ChildSpec& spec) -> std::expected<void, std::string> {
        started.push_back(spec);
        if (spec.program.filename() == L"wt.exe" && !terminal_starts) return std::unexpected("not found");
        return {};
    };
    const std::vector<std::string> command = {"C:\\Program Files\\Halvoran\\halvoran.exe", "ssh", "terminal"};

    ASSERT_TRUE(platform::win32::open_terminal_with(programs, command));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].args, command);

    started.clear();
    terminal_starts = false;
    ASSERT_TRUE(platform::win32::open_terminal_with(programs, command));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].program, L"C:\\Windows\\System32\\cmd.exe");

    // cmd expands "%" even inside quotes and runs what follows "&": such a path is refused
    // rather than read differently.
    for (const std::string path : {"C:\\a%PATH%b\\halvoran.exe", "C:\\a&calc\\halvoran.exe",
                                   "C:\\a^b\\halvoran.exe", "C:\\a|b\\halvoran.exe"}) {
        auto refused = platform::win32::cmd_start_arguments({path, "ssh", "terminal"});
        EXPECT_FALSE(refused) << path;
    }
}

}  // namespace
}  // namespace halvoran

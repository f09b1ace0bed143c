// The whole launcher under Wine: a token and a loopback listener, PowerShell (a stand-in at its
// absolute path below the Windows folder) starting the elevated copy (a recorder that replies
// with its arguments as JSON), and the reply taken back, or a declined prompt told apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/elevation.h"
#include "core/path_text.h"
#include "platform/win32/system_programs.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using core::ElevatedStatus;
using services_test::ScopedEnvironment;
using services_test::SystemProgramStandIn;
using services_test::TempFolder;

std::filesystem::path powershell_path() {
    auto program = platform::win32::powershell_program();
    EXPECT_TRUE(program) << program.error();
    return program ? *program : std::filesystem::path();
}

// This machine's launcher, with the recorder in place of the installed shell.
cli::ElevationSystem recorder_as_the_installation() {
    auto system = cli::machine_elevation_system();
    system.check_install = []() -> std::expected<cli::MachineInstall, std::string> {
        return cli::MachineInstall{services_test::tool(L"standin_recorder"),
                                   services_test::tool(L"standin_recorder")};
    };
    return system;
}

class ElevationUnderWine : public ::testing::Test {
  protected:
    TempFolder records_{L"halvoran-launcher-records"};
    SystemProgramStandIn powershell_{powershell_path(), L"standin_powershell"};
    ScopedEnvironment record_{L"HALVORAN_STANDIN_RECORD",
                              (records_.path() / L"record.jsonl").wstring()};
};

TEST_F(ElevationUnderWine, TheCopysReplyComesBackWithEveryArgument) {
    // A state folder under a name with a blank and an apostrophe, as in "O'Brien Files".
    const std::vector<std::string> vector = {"disconnect", "--desktop-action-not-after-unix-ms",
                                             "1750000180000", "--state",
                                             "C:\\Users\\Test\\O'Brien Files\\state \u2019dir\\"};
    const auto result = cli::launch_elevated_copy(vector, recorder_as_the_installation());
    ASSERT_EQ(result.status, ElevatedStatus::ok) << result.detail;

    const auto reply = nlohmann::json::parse(result.detail);
    const auto args = reply.get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), vector.size() + 3) << result.detail;
    EXPECT_EQ(args[0], "--elevated-run");
    const int port = std::stoi(args[1]);
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(cli::is_well_formed_token(args[2])) << args[2];
    EXPECT_EQ(std::vector(args.begin() + 3, args.end()), vector);

    // PowerShell, then the copy: one run of each, the copy by its absolute path.
    const auto runs = services_test::read_records(records_.path() / L"record.jsonl");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].at("program").get<std::string>(),
              core::path_text(services_test::tool(L"standin_recorder")));
}

TEST_F(ElevationUnderWine, ADeclinedPromptIsDeniedAndAFailingCopyIsAnError) {
    {
        ScopedEnvironment decline(L"HALVORAN_STANDIN_POWERSHELL", L"decline");
        const auto result = cli::launch_elevated_copy({"connect"}, recorder_as_the_installation());
        EXPECT_EQ(result.status, ElevatedStatus::denied) << result.detail;
    }
    {
        // PowerShell's own words for a declined prompt, with exit code 1: denied, and they are
        // the detail, since no copy ran to reply.
        ScopedEnvironment cancel(L"HALVORAN_STANDIN_POWERSHELL", L"cancel-text");
        const auto result = cli::launch_elevated_copy({"connect"}, recorder_as_the_installation());
        EXPECT_EQ(result.status, ElevatedStatus::denied) << result.detail;
        EXPECT_NE(result.detail.find("canceled by the user"), std::string::npos) << result.detail;
    }
    // The copy ran and failed: its reply is the detail.
    ScopedEnvironment exit_code(L"HALVORAN_STANDIN_EXIT", L"3");
    const auto result = cli::launch_elevated_copy({"connect"}, recorder_as_the_installation());
    EXPECT_EQ(result.status, ElevatedStatus::error);
    EXPECT_EQ(nlohmann::json::parse(result.detail).back(), "connect") << result.detail;
}

}  // namespace
}  // namespace halvoran

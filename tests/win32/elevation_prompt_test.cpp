// The consent prompt under Wine: PowerShell, replaced by a stand-in at its absolute path below
// the Windows folder, gets the elevation script, and the elevated copy that the script starts
// gets back every argument exactly; the launcher takes the copy's loopback reply.
#include <gtest/gtest.h>

#include "core/path_text.h"
#include "core/windows_quoting.h"
#include "platform/elevation.h"
#include "platform/win32/system_programs.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using services_test::ScopedEnvironment;
using services_test::SystemProgramStandIn;
using services_test::TempFolder;

// Every kind of text the quoting has to carry: blanks, both quotes, the typographic single
// quotes, PowerShell's "$" and backtick, backslashes before quotes and at the end, the empty text.
const std::vector<std::string> HARD_ARGUMENTS = {
    "connect",
    "--state",
    "C:\\Users\\Test\\O'Brien Files\\state dir",
    "a\"quote",
    "trailing\\",
    "trailing space\\ ",
    "\\\\server\\share\\\"",
    "\u2018left\u2019 \u201Alow\u201B",
    "it\u2019s",
    "$env:PATH $(whoami)",
    "`backtick` `$x",
    "",
    "tab\there",
    "semi;colon, comma @(1) %PATH% & | < >",
};

class ElevationPrompt : public ::testing::Test {
  protected:
    ElevationPrompt()
        : powershell_(powershell_path(), L"standin_powershell"),
          record_(L"HALVORAN_STANDIN_RECORD", (records_.path() / L"record.jsonl").wstring()) {}

    static std::filesystem::path powershell_path() {
        auto program = platform::win32::powershell_program();
        EXPECT_TRUE(program) << program.error();
        return program ? *program : std::filesystem::path();
    }

    std::vector<nlohmann::json> records() const {
        return services_test::read_records(records_.path() / L"record.jsonl");
    }

    TempFolder records_{L"halvoran-elevation-records"};
    SystemProgramStandIn powershell_;
    ScopedEnvironment record_;
};

TEST_F(ElevationPrompt, PowershellIsStartedByItsSystemPathAndEveryArgumentArrives) {
    const auto copy = services_test::tool(L"standin_recorder");
    ScopedEnvironment exit_code(L"HALVORAN_STANDIN_EXIT", L"7");
    auto exit = platform::run_elevated_copy(copy, HARD_ARGUMENTS);
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->code, 7);
    EXPECT_FALSE(exit->declined);

    const auto lines = records();
    ASSERT_EQ(lines.size(), 2u) << "PowerShell, then the elevated copy: " << exit->output;
    const auto& powershell = lines[0];
    const auto& elevated = lines[1];

    // PowerShell by its absolute path in the system folder, never from the search path.
    // (The system reports its folder names in its own case.)
    EXPECT_EQ(services_test::ascii_lower(powershell.at("program").get<std::string>()),
              services_test::ascii_lower(core::path_text(powershell_path())));
    EXPECT_TRUE(powershell.at("command_line").get<std::string>().starts_with(
        core::quote_windows_argument(core::path_text(powershell_path()))));
    const auto powershell_args = services_test::record_args(powershell);
    ASSERT_EQ(powershell_args.size(), 4u);
    EXPECT_EQ(std::vector(powershell_args.begin(), powershell_args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    // The script as one argument, the same text the pure builder makes: the only program it
    // names is the copy's absolute path.
    EXPECT_EQ(powershell_args[3],
              core::elevation_powershell_script(core::path_text(copy), HARD_ARGUMENTS));

    EXPECT_EQ(elevated.at("program").get<std::string>(), core::path_text(copy));
    EXPECT_EQ(services_test::record_args(elevated), HARD_ARGUMENTS);
}

TEST_F(ElevationPrompt, ADeclinedPromptIsToldApartFromAFailure) {
    const auto copy = services_test::tool(L"standin_recorder");
    struct Case {
        const wchar_t* mode;
        std::optional<int> code;
        bool declined;
        bool mentions_cancel;
    };
    for (const auto& c : {Case{L"decline", 194, true, false}, Case{L"cancel-text", 1, true, true}}) {
        ScopedEnvironment mode(L"HALVORAN_STANDIN_POWERSHELL", c.mode);
        auto exit = platform::run_elevated_copy(copy, {"connect"});
        ASSERT_TRUE(exit) << exit.error();
        EXPECT_EQ(exit->code, c.code);
        EXPECT_EQ(exit->declined, c.declined);
        EXPECT_EQ(exit->output.find("canceled by the user") != std::string::npos, c.mentions_cancel);
    }
    // A copy that ends with an error of its own is no refusal.
    ScopedEnvironment exit_code(L"HALVORAN_STANDIN_EXIT", L"3");
    auto failed = platform::run_elevated_copy(copy, {"connect"});
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->code, 3);
    EXPECT_FALSE(failed->declined);
}

}  // namespace
}  // namespace halvoran

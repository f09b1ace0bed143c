// The update's installer hand-off under Wine: the verified package staged in a folder of its
// own and started with exactly the installer command line.
#include <gtest/gtest.h>

#include <regex>

#include "core/path_text.h"
#include "platform/child_process.h"
#include "platform/win32/installer.h"
#include "services_test_support.h"

namespace halvoran {
namespace {

using services_test::ScopedEnvironment;
using services_test::TempFolder;

// Reads the whole file in binary mode, so that no line-end translation alters a byte. A file that
// cannot be opened gives an empty vector, not an error, so a caller must check for that before it
// compares two results.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InstallerHandoff, TheStagedInstallerGetsExactlyTheInstallerCommandLine) {
    TempFolder temp(L"halvoran-installer-temp");
    TempFolder records(L"halvoran-installer-records");
    const auto record_path = records.path() / L"record.jsonl";
    // The recorder learns where to write from the environment, since its arguments are the very
    // thing under test and must stay untouched.
    ScopedEnvironment record(L"HALVORAN_STANDIN_RECORD", record_path.wstring());
    // The stand-in installer is the package itself.
    const auto package = file_bytes(services_test::tool(L"standin_recorder"));
    ASSERT_FALSE(package.empty());

    // The first callable names the temporary folder, the second starts the staged program. This
    // one waits for the child to end, so the record can be read as soon as install() returns. Only
    // a failed start becomes an error; the exit code is not looked at.
    platform::win32::Win32Installer installer(
        [&] { return std::optional(temp.path()); },
        [](const std::filesystem::path& program,
           const std::vector<std::string>& args) -> std::expected<void, std::string> {
            platform::ChildSpec spec;
            spec.program = program;
            spec.args = args;
            auto run = platform::run_child(spec);
            if (!run) return std::unexpected(run.error().message);
            return {};
        });

    struct Case {
        bool restore_tunnel;
        std::vector<std::string> tail;
    };
    // One plain argument, one that needs quotes, and one that ends in a backslash but has no space
    // and so must stay unquoted.
    const std::vector<std::string> shell_args = {"--halvoran-background", "with space", "C:\\dir\\"};
    for (const auto& c : {Case{true, {"/HALVORAN_RESTORE_TUNNEL=1"}}, Case{false, {}}}) {
        // Drops the record of the round before, so that the count of one line below speaks for
        // this start alone.
        std::filesystem::remove(record_path);
        platform::InstallRequest request;
        request.package = package;
        request.shell_args = shell_args;
        request.installer_arguments = c.tail;
        request.restore_tunnel = c.restore_tunnel;
        auto handed = installer.install(request);
        ASSERT_TRUE(handed) << handed.error();
        EXPECT_EQ(*handed, platform::InstallHandover::process_ends);

        const auto lines = services_test::read_records(record_path);
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
        expected.insert(expected.end(), shell_args.begin(), shell_args.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(services_test::record_args(lines[0]), expected);
        std::string tail = " /P /R /UPDATE /ARGS --halvoran-background \"with space\" C:\\dir\\";
        if (c.restore_tunnel) tail += " /HALVORAN_RESTORE_TUNNEL=1";
        EXPECT_TRUE(lines[0].at("command_line").get<std::string>().ends_with(tail))
            << lines[0].at("command_line");

        // Staged in a folder of its own in the temporary folder, named for the start-up clean-up.
        const std::filesystem::path program = core::path_from_text(lines[0].at("program").get<std::string>());
        EXPECT_EQ(program.parent_path().parent_path(), temp.path());
        EXPECT_TRUE(std::regex_match(core::path_text(program.parent_path().filename()),
                                     std::regex("Halvoran-[0-9]+-updater-[a-z0-9]{6}")));
        // Read after install() has returned, so a successful hand-off must leave the staged file
        // in place.
        EXPECT_EQ(file_bytes(program), package);
    }
}

// The starter here always fails, so install() must put its text behind its own prefix and empty
// the temporary folder again.
TEST(InstallerHandoff, AnInstallerThatCannotStartLeavesNoStagingFolder) {
    TempFolder temp(L"halvoran-installer-temp");
    platform::win32::Win32Installer installer(
        [&] { return std::optional(temp.path()); },
        [](const std::filesystem::path&, const std::vector<std::string>&) -> std::expected<void, std::string> {
            return std::unexpected("The system cannot find the file specified");
        });
    const std::vector<uint8_t> package = {'M', 'Z'};
    platform::InstallRequest request;
    request.package = package;
    auto handed = installer.install(request);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "the installer could not be started: The system cannot find the file specified");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));

    // With neither a temporary folder nor a starter, install() has to give up before it starts
    // anything.
    platform::win32::Win32Installer nowhere([] { return std::optional<std::filesystem::path>(); }, nullptr);
    EXPECT_FALSE(nowhere.check_installable());
    EXPECT_FALSE(nowhere.install(request));
}

}  // namespace
}  // namespace halvoran

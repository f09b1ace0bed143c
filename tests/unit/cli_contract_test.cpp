// Every argument vector the web UI sends for a command-line run passes the shell's allow-list.
// The web UI's tests write the vectors they saw; `./dev test` runs them first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/allow_list.h"

TEST(CliContract, EveryVectorTheWebUiSendsIsAllowed) {
    const std::filesystem::path dump = HALVORAN_SOURCE_DIR "/web/test-output/cli-vectors.json";
    // `./dev test` runs the web UI's tests first, so a missing file is a gap, never a pass.
    ASSERT_TRUE(std::filesystem::exists(dump)) << "run the web UI tests first: " << dump;
    std::ifstream in(dump);
    const auto vectors = nlohmann::json::parse(in);
    ASSERT_TRUE(vectors.contains("run_cli"));
    ASSERT_FALSE(vectors["run_cli"].empty());
    for (const auto& vector : vectors["run_cli"]) {
        const auto args = vector.get<std::vector<std::string>>();
        auto allowed = halvoran::cli::check_cli_allow_list(args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_TRUE(allowed.has_value()) << joined << ": " << (allowed ? "" : allowed.error());
    }
}

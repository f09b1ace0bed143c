// Every argument vector the web UI sends for a command-line run passes the shell's allow-list,
// and so does every vector it asks to run elevated. The web UI's tests write the vectors they
// saw; `./dev test` runs them first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/allow_list.h"
#include "cli/elevation.h"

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

TEST(CliContract, EveryVectorTheWebUiElevatesIsAllowed) {
    const std::filesystem::path dump = HALVORAN_SOURCE_DIR "/web/test-output/cli-vectors.json";
    ASSERT_TRUE(std::filesystem::exists(dump)) << "run the web UI tests first: " << dump;
    std::ifstream in(dump);
    const auto vectors = nlohmann::json::parse(in);
    ASSERT_TRUE(vectors.contains("run_elevated"));
    ASSERT_FALSE(vectors["run_elevated"].empty());
    for (const auto& vector : vectors["run_elevated"]) {
        const auto args = vector.get<std::vector<std::string>>();
        auto allowed = halvoran::cli::check_elevation_allow_list(args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        // The web UI retries any action elevated that the program says needs it; a routing
        // change never runs elevated, so the shell answers its retry with the refusal.
        if (!args.empty() && args[0] == "routing") {
            EXPECT_FALSE(allowed.has_value()) << joined;
            continue;
        }
        EXPECT_TRUE(allowed.has_value()) << joined << ": " << (allowed ? "" : allowed.error());
    }
}

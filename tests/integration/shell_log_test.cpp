// The real shell's log: where it lies, who may read it, its first line, and that what it
// writes about the user's files is scrubbed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "integration/harness.h"

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace

TEST(ShellLogFile, StartLineAndScrubbedLinesInThePrivateLogDirectory) {
    Session session;
    // A shell installed under the user's home without the command-line program beside it.
    const auto apps = session.home() / "apps";
    fs::create_directories(apps);
    fs::copy_file(HALVORAN_SHELL_PATH, apps / "halvoran-desktop");
    auto shell = session.start((apps / "halvoran-desktop").string(), {});
    ASSERT_TRUE(session.wait_for_window("Halvoran")) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("window_startup_intent_resolved"));

    const auto log = session.log_dir() / "halvoran-shell.log";
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(session.log_dir()), 0700u);
    EXPECT_EQ(mode_of(session.log_dir().parent_path()), 0700u);

    const auto lines = session.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["event"], "shell_start");
    const auto start = lines.front()["message"].get<std::string>();
    EXPECT_NE(start.find("version=0.2.193"), std::string::npos) << start;
    EXPECT_NE(start.find("platform=linux/"), std::string::npos) << start;
    EXPECT_NE(start.find("webview=WebKitGTK 2."), std::string::npos) << start;

    bool scrubbed = false;
    for (const auto& line : lines) {
        const auto message = line["message"].get<std::string>();
        EXPECT_EQ(message.find(session.home().string()), std::string::npos) << message;
        if (message.find("connection-speed sampler unavailable") != std::string::npos) {
            EXPECT_EQ(line["event"], "shell_error");
            EXPECT_NE(message.find("<user-home>/apps/halvoran"), std::string::npos) << message;
            scrubbed = true;
        }
    }
    EXPECT_TRUE(scrubbed);
    // Standard error carries the same report, unscrubbed only by the log's rules.
    EXPECT_NE(shell.err().find("connection-speed sampler unavailable"), std::string::npos);
}

// A shell killed in the middle of a line leaves the log without its last line feed: the next
// shell's start line still stands on a line of its own, whole JSON, after the unfinished piece.
TEST(ShellLogFile, TheStartLineAfterAnUnfinishedLineIsALineOfItsOwn) {
    Session session;
    fs::create_directories(session.log_dir());
    const auto log = session.log_dir() / "halvoran-shell.log";
    const auto recent_ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count() -
                                          60'000);
    const std::string finished = R"({"ts_unix_ms":)" + recent_ms +
                                 R"(,"level":"info","component":"desktop-shell",)"
                                 R"("event":"window_shown","message":"source=user"})"
                                 "\n";
    const std::string unfinished = R"({"ts_unix_ms":)" + recent_ms + R"(,"level":"info","comp)";
    std::ofstream(log, std::ios::binary) << finished << unfinished;

    const auto exited = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"});
    ASSERT_EQ(exited.code, 0) << exited.err;

    const auto text = read_text(log);
    ASSERT_TRUE(text.starts_with(finished + unfinished + "\n")) << text;
    const auto lines = session.log_lines();
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines[1]["event"], "shell_start") << text;
}

// The real shell's log: where it lies, who may read it, its first line, and that what it
// writes about the user's files is scrubbed.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

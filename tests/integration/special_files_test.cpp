// The real shell with a FIFO where one of its files belongs: start-up must not wait for a
// writer or reader that never comes, and the FIFO the user made stays as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "integration/harness.h"

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {


bool is_fifo_at(const fs::path& path) {
    std::error_code ec;
    return fs::is_fifo(fs::symlink_status(path, ec));
}

}  // namespace

TEST(ShellSpecialFiles, APreferencesFifoDoesNotHoldUpTheWindow) {
    Session session;
    fs::create_directories(session.config_dir());
    const auto preferences = session.config_dir() / "desktop-preferences.json";
    ASSERT_EQ(::mkfifo(preferences.c_str(), 0600), 0);

    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("window_startup_intent_resolved"));
    EXPECT_TRUE(shell.running());
    EXPECT_TRUE(is_fifo_at(preferences)) << "the preferences' save must not replace the FIFO";
}

TEST(ShellSpecialFiles, ALogFifoDoesNotHoldUpTheWindow) {
    Session session;
    fs::create_directories(session.log_dir());
    const auto log = session.log_dir() / "halvoran-shell.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);

    // Nothing here reads the log: opening the FIFO would wait for a writer that never comes.
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_TRUE(shell.running());
    EXPECT_TRUE(is_fifo_at(log));
    EXPECT_FALSE(fs::exists(session.log_dir() / "halvoran-shell.log.old"));
}

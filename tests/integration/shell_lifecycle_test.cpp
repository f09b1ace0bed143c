// The real shell binary: process modes and exit codes, one shell per session, second starts,
// and the main window's life across closing.
#include <gtest/gtest.h>

#include <thread>

#include "integration/harness.h"

using namespace halvoran::testing;

namespace {
constexpr const char* TITLE = "Halvoran";
}

TEST(ShellProcess, ElevatedWorkerStartWithoutUsablePortOrTokenEndsWithTwoSilently) {
    const std::vector<std::vector<std::string>> cases = {
        {"--elevated-run"},
        {"--elevated-run", "8080"},
        {"--elevated-run", "65536", "token"},
        {"--elevated-run", "-1", "token"},
        {"--elevated-run", "8a", "token"},
        {"--elevated-run", "", "token"},
    };
    Session session;
    for (const auto& args : cases) {
        auto result = session.run(HALVORAN_SHELL_PATH, args, 20s);
        EXPECT_EQ(result.code, 2) << args.size() << " arguments, port " << (args.size() > 1 ? args[1] : "none");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    // A helper mode never builds the application: nothing was logged or configured.
    EXPECT_FALSE(std::filesystem::exists(session.log_dir()));
}

TEST(ShellProcess, SecondStartsAreHandedToTheRunningShell) {
    Session session;
    auto shell = session.start_shell({"--halvoran-background"});

    // Started from the login item: the main window does not exist until it is presented.
    ASSERT_TRUE(eventually([&] { return shell.running(); }, 5s));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(shell.running()) << shell.err();
    EXPECT_TRUE(session.visible_windows(TITLE).empty());

    // Another login-item start changes nothing in the running shell.
    auto background = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background"});
    EXPECT_EQ(background.code, 0) << background.err;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(session.visible_windows(TITLE).empty());

    // A plain second start presents the window and ends with 0.
    auto second = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // Closing the last window does not end the process.
    auto ids = session.visible_windows(TITLE);
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(session.request_close(ids.front()));
    ASSERT_TRUE(session.wait_for_window(TITLE, false, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell.running());

    // The next second start shows a window again.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_TRUE(session.wait_for_window(TITLE));

    // The maintenance flag, in any position, ends the running shell with 0.
    auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background", "--halvoran-maintenance-exit"});
    EXPECT_EQ(maintenance.code, 0);
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
}

TEST(ShellProcess, MaintenanceStartEndsAtOnceWithoutPresenting) {
    Session session;
    auto result = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}, 30s);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(session.visible_windows(TITLE).empty());
}

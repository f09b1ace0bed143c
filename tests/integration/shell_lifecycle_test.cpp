// The real shell binary: process modes and exit codes, one shell per session, second starts,
// and the main window's life across closing.
#include <gtest/gtest.h>

#include <fstream>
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

    // A login-item start without a tray still shows its window, unfocused.
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    ASSERT_TRUE(session.wait_for_log_event("window_startup_intent_resolved"));
    EXPECT_TRUE(shell.running());

    // Another login-item start changes nothing in the running shell.
    auto background = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background"});
    EXPECT_EQ(background.code, 0) << background.err;
    // A plain second start presents the same window and ends with 0.
    auto second = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(second.code, 0) << second.err;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // The first close waits for the page's explanation: the window stays and so does the shell.
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(session.visible_windows(TITLE).size(), 1u);

    // The maintenance flag, in any position, ends the running shell with 0.
    auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background", "--halvoran-maintenance-exit"});
    EXPECT_EQ(maintenance.code, 0);
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    bool logged = false;
    for (const auto& line : session.log_lines()) {
        if (line["event"] == "window_maintenance_exit" &&
            line["message"] == "installed Desktop accepted an internal maintenance shutdown") {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

TEST(ShellProcess, ClosingWithoutATrayEndsTheShellOnceTheNoticeWasAcknowledged) {
    Session session;
    std::filesystem::create_directories(session.config_dir());
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"window_residency_notice_version": 1})";
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    ASSERT_FALSE(session.log_lines().empty());
    EXPECT_EQ(session.log_lines().back()["event"], "window_closed_without_tray");
}

TEST(ShellProcess, MaintenanceStartEndsAtOnceWithoutPresenting) {
    Session session;
    auto result = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}, 30s);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_TRUE(session.visible_windows(TITLE).empty());
}

// The real shell binary: process modes and exit codes, one shell per session, second starts,
// and the main window's life across closing.
#include <gtest/gtest.h>

#include <algorithm>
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
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});

    // A login-item start with a tray waits there: no window is shown.
    ASSERT_TRUE(
        session.wait_for_log_line("window_startup_intent_resolved",
                                  "source=login requested=hidden effective=hidden tray_built=true"))
        << shell.err();
    EXPECT_TRUE(session.visible_windows(TITLE).empty());

    // Another login-item start changes nothing in the running shell: the window stays hidden.
    auto background = session.run(HALVORAN_SHELL_PATH, {"--halvoran-background"});
    EXPECT_EQ(background.code, 0) << background.err;
    EXPECT_FALSE(session.wait_for_window(TITLE, true, 3s));
    EXPECT_TRUE(shell.running());

    // A plain second start presents the window and ends with 0.
    auto second = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(second.code, 0) << second.err;
    ASSERT_TRUE(session.wait_for_window(TITLE));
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

// Options that GLib and GTK know (GApplication's service mode and help, GTK's display, class,
// name and debug options) are only arguments to this shell: a first start runs its set-up on
// its own display and keeps its window class.
TEST(ShellProcess, ToolkitOptionsOnAFirstStartAreOnlyArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"--gapplication-service"},
        {"--help"},
        {"--display=:99", "--class=Intruder", "--name=intruder", "--g-fatal-warnings",
         "--gtk-debug=all"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        Session session;
        auto shell = session.start_shell(args);
        ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
        EXPECT_TRUE(session.wait_for_log_line("window_startup_intent_resolved", "source=user"));
        const auto ids = session.visible_windows(TITLE);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(session.window_class(ids.front()), "halvoran-desktop/Halvoran-desktop");

        auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"});
        EXPECT_EQ(maintenance.code, 0) << maintenance.err;
        auto ended = shell.wait(20s);
        EXPECT_EQ(ended.code, 0) << ended.err;
    }
}

// The same options on a second start are handed over like any unknown argument, which presents
// the running shell's window.
TEST(ShellProcess, ToolkitOptionsOnASecondStartAreHandedOver) {
    Session session;
    std::filesystem::create_directories(session.config_dir());
    // The close notice was acknowledged, so with a tray every close hides the window at once.
    std::ofstream(session.config_dir() / "desktop-preferences.json")
        << R"({"window_residency_notice_version": 1})";
    auto tray = session.start_xembed_tray();
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(session.wait_for_log_line("window_startup_intent_resolved",
                                          "effective=hidden tray_built=true"))
        << shell.err();

    const std::vector<std::vector<std::string>> cases = {
        {"--gapplication-service"},
        {"--help"},
        {"--display=:99"},
        {"--class=Intruder", "--name=intruder"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        ASSERT_TRUE(session.wait_for_window(TITLE, false));
        auto second = session.run(HALVORAN_SHELL_PATH, args);
        EXPECT_EQ(second.code, 0) << second.err;
        ASSERT_TRUE(session.wait_for_window(TITLE)) << second.err;
        auto ids = session.visible_windows(TITLE);
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(session.request_close(ids.front()));
    }
    EXPECT_TRUE(shell.running());
    const auto lines = session.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line["event"] == "shell_start"; }),
              1);
}

TEST(ShellProcess, WithoutADisplayTheBuildFailsWhileASecondStartStillHandsOver) {
    Session session;
    // A login-item start without a tray still shows its window, unfocused.
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_TRUE(session.wait_for_log_line(
        "window_startup_intent_resolved",
        "source=login requested=hidden effective=shown tray_built=false"));

    session.unset_env("DISPLAY");
    session.unset_env("WAYLAND_DISPLAY");
    // A second start needs no display: it hands its arguments over and the shell ends with 0.
    auto maintenance = session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"});
    EXPECT_EQ(maintenance.code, 0) << maintenance.err;
    auto ended = shell.wait(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;

    // A first start without one cannot build the application; set-up never runs.
    const auto lines_before = session.log_lines().size();
    auto first = session.run(HALVORAN_SHELL_PATH, {});
    EXPECT_EQ(first.code, 101) << first.err;
    EXPECT_NE(first.err.find("error while building halvoran-desktop"), std::string::npos)
        << first.err;
    EXPECT_EQ(session.log_lines().size(), lines_before);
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

// Under a file-size limit (ulimit -f) the shell's writes fail and the code that writes deals
// with it, as on a full disk; the limit never ends the shell with SIGXFSZ. With a limit of 0
// bytes the log's first line is already such a write.
TEST(ShellProcess, AFileSizeLimitFailsWritesWithoutEndingTheShell) {
    Session session;
    auto result = session.run(
        "/usr/bin/prlimit", {"--fsize=0", HALVORAN_SHELL_PATH, "--halvoran-maintenance-exit"}, 30s);
    EXPECT_EQ(result.code, 0) << "ended by a signal or timed out when absent";
    const auto log = session.log_dir() / "halvoran-shell.log";
    ASSERT_TRUE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << "the limit held";
}

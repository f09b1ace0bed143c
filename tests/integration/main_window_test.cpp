// The main window of the real shell: centred on the first presentation only, brought back onto
// its monitor, no taller than a small or scaled screen allows, the sign-in frame centred and the
// window kept on screen when it is left,
// "shell-presented" heard by the page, the diagnostics record, the restart, and a
// command-line program that never answers its status query.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/ui_checks.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

constexpr int SCREEN_W = 1280, SCREEN_H = 800, WIN_W = 362, WIN_H = 620, MARGIN = 8;
constexpr int FRAME_W = 320, FRAME_H = 440;

std::string describe(const std::array<int, 4>& g) {
    return std::to_string(g[2]) + "x" + std::to_string(g[3]) + " at " + std::to_string(g[0]) + "," +
           std::to_string(g[1]);
}

std::array<int, 4> geometry_of_main(Session& session) {
    auto ids = session.visible_windows(TITLE);
    if (ids.size() != 1) return {-1, -1, -1, -1};
    return session.window_geometry(ids.front()).value_or(std::array<int, 4>{-1, -1, -1, -1});
}

bool moved_to(Session& session, int x, int y) {
    return eventually(
        [&] {
            auto g = geometry_of_main(session);
            return g[0] == x && g[1] == y;
        },
        30s);
}

void move_main(Session& session, int x, int y) {
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    session.run("/usr/bin/xdotool", {"windowmove", ids.front(), std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(moved_to(session, x, y));
}

}  // namespace

TEST(MainWindow, OnlyTheFirstPresentationCentresAndOffscreenWindowsComeBack) {
    Session session;
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();

    // Centred on the screen (no window manager: no frame around it).
    ASSERT_TRUE(eventually([&] { return geometry_of_main(session)[2] == WIN_W; }, 30s));
    const auto first = geometry_of_main(session);
    EXPECT_EQ(first[2], WIN_W);
    EXPECT_EQ(first[3], WIN_H);
    EXPECT_NEAR(first[0], (SCREEN_W - WIN_W) / 2, 1);
    EXPECT_NEAR(first[1], (SCREEN_H - WIN_H) / 2, 1);

    // A later presentation leaves a window inside its monitor where the user put it.
    move_main(session, 100, 50);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(geometry_of_main(session)[0], 100);
    EXPECT_EQ(geometry_of_main(session)[1], 50);

    // A window pushed past the right and bottom edges comes back by the margin.
    move_main(session, 1100, 700);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_TRUE(moved_to(session, SCREEN_W - WIN_W - MARGIN, SCREEN_H - WIN_H - MARGIN))
        << geometry_of_main(session)[0] << "," << geometry_of_main(session)[1];

    // And one past the left and top edges.
    move_main(session, -200, -100);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_TRUE(moved_to(session, MARGIN, MARGIN))
        << geometry_of_main(session)[0] << "," << geometry_of_main(session)[1];
}

// Where 362 × 620 does not fit the screen, the window is as tall as the screen leaves it inside
// the margins, and the page scrolls: every control of the home view and of a page with a foot
// bar can be brought into the window.
TEST(MainWindow, OnSmallAndScaledScreensEveryControlCanBeReached) {
    struct Case {
        ScreenSize screen;
        int scale;
        int width, height;  // what the window should be, in the screen's pixels
    };
    for (const auto& c : {Case{{800, 600}, 1, WIN_W, 600 - 2 * MARGIN},
                          Case{{1440, 900}, 2, 2 * WIN_W, 900 - 2 * 2 * MARGIN}}) {
        const auto name =
            fmt::format("{}x{} at scale {}", c.screen.width, c.screen.height, c.scale);
        Session session(c.screen);
        if (c.scale > 1) session.set_env("GDK_SCALE", std::to_string(c.scale));
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        ASSERT_TRUE(page_shows(driver, "Not connected", 30s)) << page_text(driver);
        ASSERT_TRUE(eventually(
            [&] {
                auto g = geometry_of_main(session);
                return g[2] == c.width && g[3] == c.height;
            },
            30s))
            << name << ": " << describe(geometry_of_main(session));
        const auto g = geometry_of_main(session);
        EXPECT_TRUE(g[0] >= 0 && g[1] >= 0 && g[0] + g[2] <= c.screen.width &&
                    g[1] + g[3] <= c.screen.height)
            << name << ": " << describe(g);
        EXPECT_EQ(driver.execute("return innerHeight;"), c.height / c.scale) << name;

        EXPECT_TRUE(eventually([&] { return unreachable_controls(driver).empty(); }))
            << name << ", home:\n"
            << unreachable_controls(driver);
        EXPECT_TRUE(session.screenshot(
            screenshot_path(fmt::format("small-screen-home-{}x{}.png", c.screen.width, c.scale))));
        ASSERT_TRUE(eventually([&] {
            return driver.execute(R"JS(
                const link = [...document.querySelectorAll(".homefoot a, .homefoot button")]
                    .find((n) => n.textContent.trim() === "Diagnostics");
                if (!link) return false;
                link.click();
                return true;
            )JS") == true;
        }));
        ASSERT_TRUE(page_shows(driver, "Send diagnostics")) << page_text(driver);
        EXPECT_TRUE(eventually([&] { return unreachable_controls(driver).empty(); }))
            << name << ", diagnostics:\n"
            << unreachable_controls(driver);
    }
}

TEST(MainWindow, SignInFrameIsCentredAndTheWindowStaysOnScreenWhenItIsLeft) {
    Session session;
    const auto standin = std::filesystem::path(HALVORAN_SHELL_PATH).parent_path() / "halvoran";
    ASSERT_EQ(session.run(standin.string(), {"logout"}).code, 0);
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Sign in to connect", 30s)) << page_text(driver);
    ASSERT_TRUE(eventually([&] { return geometry_of_main(session)[2] == WIN_W; }, 30s))
        << describe(geometry_of_main(session));

    // The window shrinks to the frame and sits in the middle of the screen, wherever it was.
    move_main(session, 700, 300);
    ASSERT_TRUE(eventually(
        [&] {
            return driver.execute(
                       "const b = document.querySelector('button.signin'); if (!b) return false; "
                       "b.click(); return true;") == true;
        },
        30s));
    ASSERT_TRUE(eventually(
        [&] {
            auto g = geometry_of_main(session);
            return g[2] == FRAME_W && g[3] == FRAME_H;
        },
        30s))
        << describe(geometry_of_main(session));
    EXPECT_TRUE(eventually(
        [&] {
            auto g = geometry_of_main(session);
            return g[2] == FRAME_W && std::abs(g[0] - (SCREEN_W - FRAME_W) / 2) <= 1 &&
                   std::abs(g[1] - (SCREEN_H - FRAME_H) / 2) <= 1;
        },
        20s))
        << describe(geometry_of_main(session));

    // Escape leaves the sign-in view. Back at full size, the taller window is moved up so that it
    // keeps the margin to every edge.
    ASSERT_TRUE(page_shows(driver, "Enter your email", 30s)) << page_text(driver);
    auto email = driver.find("input[type=email]");
    ASSERT_TRUE(email);
    ASSERT_TRUE(driver.send_keys(*email, "\xEE\x80\x8C"));
    ASSERT_TRUE(eventually(
        [&] {
            auto g = geometry_of_main(session);
            return g[2] == WIN_W && g[3] == WIN_H;
        },
        30s))
        << describe(geometry_of_main(session));
    auto inside = [&] {
        auto g = geometry_of_main(session);
        return g[2] == WIN_W && g[0] >= MARGIN && g[1] >= MARGIN &&
               g[0] + g[2] <= SCREEN_W - MARGIN && g[1] + g[3] <= SCREEN_H - MARGIN;
    };
    EXPECT_TRUE(eventually(inside, 20s)) << describe(geometry_of_main(session));
    // And it stays there: no late move from an earlier request undoes it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(inside()) << describe(geometry_of_main(session));
}

TEST(MainWindow, PageHearsPresentationsAndReadsTheDiagnostics) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] { return driver.find("button.connect-action").has_value(); }));
    driver.execute_async(R"JS(
        const done = arguments[0];
        window.__presented = 0;
        window.__HALVORAN_IPC__.listen("shell-presented", (payload) => {
          window.__presented += 1;
          window.__presentedPayload = payload;
        }).then(() => done(null), (e) => done(String(e)));
    )JS");
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    ASSERT_TRUE(eventually([&] { return driver.execute("return window.__presented;") == 1; }));
    EXPECT_TRUE(driver.execute("return window.__presentedPayload;").is_null());

    auto diagnostics = driver.execute_async(R"JS(
        const done = arguments[0];
        window.__HALVORAN_IPC__.invoke("get_shell_diagnostics", {}).then(
          (record) => done({ keys: Object.keys(record), record }),
          (e) => done({ error: String(e) }));
    )JS");
    ASSERT_TRUE(diagnostics.contains("record")) << diagnostics.dump();
    EXPECT_EQ(diagnostics["keys"], nlohmann::json::array({"webview_runtime", "log_path", "watchdog_reloads",
                                                          "watchdog_restarts", "watchdog_exhausted",
                                                          "heartbeat_age_seconds"}));
    const auto& record = diagnostics["record"];
    EXPECT_TRUE(record["webview_runtime"].get<std::string>().starts_with("WebKitGTK 2.")) << record.dump();
    EXPECT_EQ(record["log_path"], (session.log_dir() / "halvoran-shell.log").string());
    EXPECT_EQ(record["watchdog_reloads"], 0);
    EXPECT_EQ(record["watchdog_exhausted"], false);
    EXPECT_LE(record["heartbeat_age_seconds"].get<int>(), 30);
}

TEST(MainWindow, RestartStartsAFreshShellThatOwnsTheSession) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(session.wait_for_log_event("window_startup_intent_resolved"));
    driver.execute(R"JS(window.__HALVORAN_IPC__.invoke("plugin:process|restart", {}); return null;)JS");

    // The successor is a first start: it logs its own start line and shows its own window.
    auto starts = [&] {
        int count = 0;
        for (const auto& line : session.log_lines()) count += line["event"] == "shell_start";
        return count;
    };
    ASSERT_TRUE(eventually([&] { return starts() == 2; }, 30s));
    EXPECT_TRUE(session.wait_for_window(TITLE));
    // It holds the session now: a further start hands over to it and ends with 0.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(starts(), 2);
    // End the successor, which is not a child of the test.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}).code, 0);
}

// The page asks for the restart after the shell's file has gone (an uninstall under the running
// shell, say): the running shell takes its single-instance name back, says why and goes on.
TEST(MainWindow, ARestartThatCannotStartTheNewShellKeepsTheRunningOne) {
    Session session;
    const auto install = session.root() / "install";
    std::filesystem::create_directories(install);
    const auto shell = install / "halvoran-desktop";
    std::filesystem::copy_file(HALVORAN_SHELL_PATH, shell);
    std::filesystem::copy_file(HALVORAN_STANDIN_PATH, install / "halvoran");
    WebDriver driver(session, {}, shell.string());
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected", 30s)) << page_text(driver);
    std::filesystem::remove(shell);

    driver.execute(
        R"JS(window.__HALVORAN_IPC__.invoke("plugin:process|restart", {}); return null;)JS");
    ASSERT_TRUE(session.wait_for_log_line(
        "shell_restart_failed",
        shell.string() + ": No such file or directory); this shell keeps running"))
        << read_text(session.log_dir() / "halvoran-shell.log");

    // Still the session's shell: its page answers, and a further start hands over to it (one
    // that found no shell would become the shell and not end).
    EXPECT_EQ(driver.execute("return 6 * 7;"), 42);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}, 10s).code, 0);
    int starts = 0;
    for (const auto& line : session.log_lines()) starts += line["event"] == "shell_start";
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(session.wait_for_window(TITLE));
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}).code, 0);
}

TEST(MainWindow, HungStatusQueryStillLetsTheWindowAppear) {
    Session session;
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json")
        << R"({"rules":[{"args":["status","--local","--json"],"exact":true,"sleep_ms":120000}]})";
    const auto started = std::chrono::steady_clock::now();
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE, true, 90s)) << shell.err();
    const auto waited = std::chrono::steady_clock::now() - started;
    // After the query's 10 s limit, long before the hung query's two minutes: a slow start of
    // an instrumented build on a busy machine adds seconds, not minutes.
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 60s);
    bool reported = false;
    for (const auto& line : session.log_lines()) {
        const auto message = line["message"].get<std::string>();
        if (message.find("connection-speed sampler unavailable") != std::string::npos &&
            message.find("10 seconds") != std::string::npos) {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

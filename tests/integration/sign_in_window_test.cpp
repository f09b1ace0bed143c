// The Wi-Fi sign-in window of the real shell on a scaled screen that its usual size does not fit,
// and on one that it fits: its geometry and the minimum size it asks the window manager for.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

constexpr const char* SIGN_IN_TITLE = "Sign in to Wi-Fi — 127.0.0.1 — Halvoran";

// The minimum size in a window's WM_NORMAL_HINTS, as xprop prints it; none when it has none.
std::optional<std::pair<int, int>> minimum_size_hint(Session& session, const std::string& id) {
    const auto hints = session.run("/usr/bin/xprop", {"-id", id, "WM_NORMAL_HINTS"});
    std::smatch match;
    static const std::regex minimum(R"(program specified minimum size: (\d+) by (\d+))");
    if (!std::regex_search(hints.out, match, minimum)) return std::nullopt;
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

}  // namespace

// Where 1376 × 960 with a minimum of 720 × 960 would not fit a 1440 × 900 screen at scale 2, the
// window and its minimum are as tall as the screen leaves inside the edge margins; on a screen
// that its usual size fits (1100 × 800 on 1920 × 1080), both are as they always were.
TEST(SignInWindowSize, FitsAScaledScreenAndIsUnchangedWhereItsSizeFits) {
    struct Case {
        ScreenSize screen;
        int scale;
        int width, height, min_width, min_height;  // the screen's pixels
    };
    for (const auto& c : {Case{{1440, 900}, 2, 1376, 900 - 2 * 2 * 8, 720, 900 - 2 * 2 * 8},
                          Case{{1920, 1080}, 1, 1100, 800, 360, 480}}) {
        const auto name =
            fmt::format("{}x{} at scale {}", c.screen.width, c.screen.height, c.scale);
        Session session(c.screen);
        if (c.scale > 1) session.set_env("GDK_SCALE", std::to_string(c.scale));
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        ASSERT_TRUE(page_shows(driver, "Not connected", 30s)) << page_text(driver);
        // Nothing listens there: the window shows the engine's error page, which is enough.
        const auto opened = driver.execute_async(
            INVOKE_SCRIPT,
            nlohmann::json::array(
                {"open_captive_portal_window", {{"url", "http://127.0.0.1:9/"}, {"focus", true}}}));
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        ASSERT_TRUE(session.wait_for_window(SIGN_IN_TITLE)) << name;
        const auto id = session.visible_windows(SIGN_IN_TITLE).front();

        std::array<int, 4> g{};
        const auto sized = [&] {
            g = session.window_geometry(id).value_or(std::array<int, 4>{});
            return g[2] == c.width && g[3] == c.height;
        };
        EXPECT_TRUE(eventually(sized)) << name << ": " << g[2] << "x" << g[3];
        EXPECT_TRUE(g[0] >= 0 && g[1] >= 0 && g[0] + g[2] <= c.screen.width &&
                    g[1] + g[3] <= c.screen.height)
            << name << ": " << g[2] << "x" << g[3] << " at " << g[0] << "," << g[1];
        EXPECT_EQ(minimum_size_hint(session, id), (std::pair{c.min_width, c.min_height})) << name;
        EXPECT_TRUE(session.screenshot(
            screenshot_path(fmt::format("sign-in-window-{}x{}.png", c.screen.width, c.scale))));
    }
}

// The main window's life and its close rules, decided over the in-memory platform.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "desktop/window_residency.h"
#include "platform/event_loop.h"
#include "services/preferences.h"
#include "unit/fake_platform.h"
#include "unit/test_support.h"

using namespace halvoran;
using halvoran::testing::FakeApplication;
using halvoran::testing::TempDir;

namespace {

class WindowLife : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        platform::install_application(&app);
        platform::WindowConfig main;
        main.label = "main";
        main.title = "Halvoran";
        main.width = 362;
        main.height = 620;
        main.resizable = false;
        main.visible = false;
        desktop::register_main_window_config(main);
        desktop::main_window_centered = false;
        desktop::tray_available_flag = true;
        core::ui_locale_zh = false;
    }
    void TearDown() override { platform::install_application(nullptr); }

    void acknowledge_notice() {
        auto dir = config_home.path() / "com.halvoran.desktop";
        core::DesktopPreferences preferences;
        preferences.window_residency_notice_version = 1;
        ASSERT_TRUE(core::save_preferences(dir, preferences));
    }

    std::string preferences_text() {
        return halvoran::testing::read_text(config_home.path() / "com.halvoran.desktop" / "desktop-preferences.json");
    }

    TempDir config_home;
    FakeApplication app;
};

bool has(const std::vector<std::string>& requests, const std::string& request) {
    return std::find(requests.begin(), requests.end(), request) != requests.end();
}

}  // namespace

TEST_F(WindowLife, OnlyTheFirstPresentationCentres) {
    desktop::present_main_window();
    auto window = app.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"center", "show", "unminimize", "focus"}));
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0], (std::pair<std::string, std::string>{"shell-presented", "null"}));

    window->requests.clear();
    window->hide();
    desktop::present_main_window();
    EXPECT_FALSE(has(window->requests, "center"));
    EXPECT_TRUE(has(window->requests, "show"));
    EXPECT_EQ(app.builds, 1);
}

TEST_F(WindowLife, FailedBuildPresentsNothingAndIsTriedAgain) {
    app.fail_builds = true;
    desktop::present_main_window();
    EXPECT_TRUE(app.events.empty());
    desktop::present_main_window();
    EXPECT_EQ(app.builds, 2);
    EXPECT_FALSE(desktop::main_window_centered.load());  // the failed presentation centred nothing
}

// Holds what other threads post until the test runs it on its own thread, as the main loop would.
class QueuedLoop : public platform::EventLoop {
public:
    void post(platform::Closure fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    void post_after(std::chrono::milliseconds, platform::Closure fn) override { post(std::move(fn)); }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }

    // Waits (bounded) for something to be posted, then runs everything posted so far.
    bool run_posted_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::vector<platform::Closure> ready;
        while (ready.empty() && std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                ready.swap(queue_);
            }
            if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& fn : ready) fn();
        return !ready.empty();
    }

private:
    std::mutex mutex_;
    std::vector<platform::Closure> queue_;
    std::thread::id main_ = std::this_thread::get_id();
};

TEST_F(WindowLife, UnfocusedPresentationNeverAsksForTheFocus) {
    QueuedLoop loop;
    platform::install_event_loop(&loop);
    struct Uninstall {
        ~Uninstall() { platform::install_event_loop(nullptr); }
    } uninstall;
    desktop::present_main_window_unfocused();
    auto window = app.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"center", "unfocusable", "show", "unminimize"}));
    // The window becomes focusable again on the main thread, once the short delay has passed.
    EXPECT_TRUE(loop.run_posted_within(std::chrono::seconds(5)));
    EXPECT_EQ(window->requests.back(), "focusable");
    EXPECT_FALSE(has(window->requests, "focus"));
    EXPECT_EQ(app.events.size(), 1u);
}

TEST_F(WindowLife, KeepsAWindowPushedOffItsMonitorInsideTheMargin) {
    desktop::present_main_window();
    auto window = app.window();
    window->position = platform::PhysicalPosition{1800, 900};
    window->requests.clear();
    desktop::present_main_window();
    EXPECT_EQ(window->position, (platform::PhysicalPosition{1920 - 362 - 8, 1080 - 620 - 8}));
    // Already inside: no move at all.
    window->requests.clear();
    desktop::present_main_window();
    EXPECT_FALSE(std::any_of(window->requests.begin(), window->requests.end(),
                             [](const std::string& r) { return r.starts_with("position"); }));
}

TEST_F(WindowLife, SignInFrameSizesTheWindowAndNeverCreatesIt) {
    desktop::set_login_frame(true);
    EXPECT_EQ(app.builds, 0);

    desktop::present_main_window();
    auto window = app.window();
    window->requests.clear();
    desktop::set_login_frame(true);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"resizable", "size 320x440", "fixed", "center"}));
    window->requests.clear();
    desktop::set_login_frame(false);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"resizable", "size 362x620", "fixed"}));
}

// Where 362 × 620 does not fit the work area, the window is as tall as the work area leaves it,
// its frame included once the window manager has framed it; where it fits, no size is asked.
TEST_F(WindowLife, OnAShortWorkAreaTheWindowIsAsTallAsItAllows) {
    desktop::present_main_window();
    auto window = app.window();
    EXPECT_FALSE(std::any_of(window->requests.begin(), window->requests.end(),
                             [](const std::string& r) { return r.starts_with("size"); }));

    // Moved to a monitor 600 pixels high whose top 32 pixels hold a panel.
    window->monitor = platform::Monitor{{0, 0}, {800, 600}, 1.0, {0, 32}, {800, 568}};
    window->requests.clear();
    desktop::present_main_window();
    EXPECT_EQ(window->requests,
              (std::vector<std::string>{"resizable", "size 362x552", "fixed", "position 100,40",
                                        "show", "unminimize", "focus"}));

    // The window manager frames it with a 30-pixel title bar: the window makes room for it.
    window->frame_height = 30;
    window->requests.clear();
    ASSERT_TRUE(window->frame_hook);
    window->frame_hook();
    EXPECT_EQ(window->requests, (std::vector<std::string>{"resizable", "size 362x522", "fixed"}));

    // The sign-in frame fits; leaving it brings back the height the screen allows.
    window->requests.clear();
    desktop::set_login_frame(true);
    EXPECT_TRUE(has(window->requests, "size 320x440"));
    desktop::set_login_frame(false);
    EXPECT_EQ(window->requests.back(), "fixed");
    EXPECT_TRUE(has(window->requests, "size 362x522"));
}

TEST_F(WindowLife, CaptureReportsNoPositionWhenMinimisedAndDefaultsWithoutAWindow) {
    auto none = desktop::capture_main_window_state();
    EXPECT_TRUE(none.visible);
    EXPECT_FALSE(none.minimized);
    EXPECT_FALSE(none.position);

    desktop::present_main_window();
    app.window()->minimize();
    auto minimised = desktop::capture_main_window_state();
    EXPECT_TRUE(minimised.minimized);
    EXPECT_FALSE(minimised.position);
}

TEST_F(WindowLife, FirstCloseWaitsForTheExplanationThenHides) {
    desktop::present_main_window();
    auto window = app.window();
    app.events.clear();

    // The close button is refused and the page is asked to explain.
    EXPECT_TRUE(desktop::on_main_window_close_requested());
    EXPECT_TRUE(window->visible);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "window-close-requested");
    EXPECT_EQ(app.events[0].second, R"({"requires_notice":true,"resident":true})");

    // Closing without the acknowledgement changes nothing.
    auto refused = desktop::close_main_window(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the first-close explanation has not been acknowledged");
    EXPECT_TRUE(window->visible);

    // The acknowledgement is stored before the window goes.
    ASSERT_TRUE(desktop::close_main_window(true));
    EXPECT_FALSE(window->visible);
    EXPECT_NE(preferences_text().find("\"window_residency_notice_version\": 1"), std::string::npos);

    // From now on the close button hides at once, without asking the page.
    window->show();
    app.events.clear();
    EXPECT_TRUE(desktop::on_main_window_close_requested());
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(app.events.empty());
}

TEST_F(WindowLife, CloseFailuresAndTheShellWithoutATray) {
    acknowledge_notice();
    const auto saved = preferences_text();

    // Resident but never created: nothing to hide, in the user's language.
    auto missing = desktop::close_main_window(true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "main window is unavailable");
    core::ui_locale_zh = true;
    EXPECT_EQ(desktop::close_main_window(false).error(), "主窗口不可用");
    core::ui_locale_zh = false;
    EXPECT_EQ(preferences_text(), saved);  // an acknowledged notice is not written again

    desktop::present_main_window();
    app.window()->refuse_hide = true;
    EXPECT_EQ(desktop::close_main_window(false).error(), "Could not confirm that the main window closed.");

    // Without a tray, closing ends the shell with 0.
    desktop::tray_available_flag = false;
    ASSERT_TRUE(desktop::close_main_window(false));
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

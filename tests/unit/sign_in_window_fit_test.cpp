// The Wi-Fi sign-in window on small and scaled screens: its size and its minimum stay inside the
// monitor's work area, also once the window manager has framed it, and are unchanged where the
// usual size fits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "desktop/captive_window.h"
#include "desktop/main_window.h"
#include "platform/sign_in_window.h"
#include "services/preferences.h"
#include "unit/fake_platform.h"
#include "unit/test_support.h"

using namespace halvoran;
using desktop::SignInWindowFit;
using platform::Monitor;

TEST(SignInWindowFit, SizeAndMinimumStayInsideTheWorkArea) {
    struct Case {
        const char* what;
        Monitor monitor;
        platform::PhysicalSize frame;
        SignInWindowFit fit;  // logical pixels
    };
    const Case cases[] = {
        {"1920 x 1080: the usual size", {{0, 0}, {1920, 1080}, 1.0}, {}, {1100, 800, 360, 480}},
        {"1366 x 768 with a panel",
         {{0, 0}, {1366, 768}, 1.0, {0, 0}, {1366, 740}},
         {},
         {1100, 645, 360, 480}},
        {"800 x 600 with a panel, just fitting",
         {{0, 0}, {800, 600}, 1.0, {0, 32}, {800, 568}},
         {},
         {720, 552, 360, 480}},
        // 1376 x 960 physical pixels with a minimum of 720 x 960 would not fit 900.
        {"1440 x 900 at scale 2", {{0, 0}, {1440, 900}, 2.0}, {}, {688, 434, 360, 434}},
        {"1440 x 900 at scale 2, a panel and a frame",
         {{0, 0}, {1440, 900}, 2.0, {0, 48}, {1440, 852}},
         {0, 60},
         {688, 380, 360, 380}},
        {"a frame at the sides too",
         {{0, 0}, {800, 520}, 1.0},
         {10, 30},
         {720, 474, 360, 474}},
        {"narrower and lower than the minimum",
         {{0, 0}, {300, 400}, 1.0},
         {},
         {284, 384, 284, 384}},
        {"a second monitor to the left",
         {{-1440, 0}, {1440, 900}, 2.0, {-1440, 0}, {1440, 900}},
         {},
         {688, 434, 360, 434}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::fit_sign_in_window(c.monitor, c.frame), c.fit) << c.what;
    }
}

namespace {

class SignInWindowOnScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        core::ui_locale_zh = false;
        platform::install_application(&app);
        platform::WindowConfig main;
        main.label = "main";
        ASSERT_TRUE(app.build(main));
        // Builds the sign-in window as the backend would: as large as it was asked to be.
        platform::install_sign_in_window_factory(
            [this](const platform::WindowConfig& config, platform::SignInWindowHooks)
                -> std::expected<std::shared_ptr<platform::Window>, std::string> {
                built_with = config;
                auto window = app.build(config);
                if (window) app.window(config.label)->size = {config.width, config.height};
                return window;
            });
    }
    void TearDown() override {
        platform::install_sign_in_window_factory({});
        platform::install_application(nullptr);
    }

    std::shared_ptr<halvoran::testing::FakeWindow> open_on(const Monitor& monitor) {
        app.window("main")->monitor = monitor;
        EXPECT_TRUE(desktop::open_captive_portal_window("http://portal.example/", false));
        auto window = app.window("wifi-sign-in");
        if (window) window->monitor = monitor;
        return window;
    }

    halvoran::testing::TempDir config_home;
    halvoran::testing::FakeApplication app;
    platform::WindowConfig built_with;
};

}  // namespace

TEST_F(SignInWindowOnScreen, AFrameThatTakesTheRoomTheWindowHadMakesItAndItsMinimumSmaller) {
    // 800 x 520: the usual 720 x 480 fits inside the margins until a 30-pixel title bar comes.
    auto window = open_on(Monitor{{0, 0}, {800, 520}, 1.0});
    ASSERT_TRUE(window);
    EXPECT_EQ(built_with.width, 720u);
    EXPECT_EQ(built_with.height, 480u);
    EXPECT_EQ(built_with.min_width, 360u);
    EXPECT_EQ(built_with.min_height, 480u);
    EXPECT_TRUE(built_with.resizable);

    window->frame_height = 30;
    ASSERT_TRUE(window->frame_hook);
    window->frame_hook();
    EXPECT_EQ(window->requests, (std::vector<std::string>{"min 360x474", "size 720x474"}));

    // A size the user then chose that fits stays when the frame changes again.
    window->size = {600, 400};
    window->requests.clear();
    window->frame_hook();
    EXPECT_EQ(window->requests, (std::vector<std::string>{"min 360x474"}));
}

TEST_F(SignInWindowOnScreen, WhereTheUsualSizeFitsItsFrameChangesNothing) {
    auto window = open_on(Monitor{{0, 0}, {1920, 1080}, 1.0, {0, 0}, {1920, 1040}});
    ASSERT_TRUE(window);
    EXPECT_EQ(built_with.width, 1100u);
    EXPECT_EQ(built_with.height, 800u);
    EXPECT_EQ(built_with.min_width, 360u);
    EXPECT_EQ(built_with.min_height, 480u);
    window->frame_height = 30;
    window->frame_hook();
    EXPECT_EQ(window->requests, (std::vector<std::string>{"min 360x480"}));
}

// The tray's refresh rules and menu choices over an in-memory tray icon.
#include <gtest/gtest.h>

#include "desktop/main_window.h"
#include "desktop/traffic_rates.h"
#include "desktop/tray.h"
#include "desktop/tray_model.h"
#include "platform/tray.h"
#include "services/preferences.h"
#include "unit/fake_platform.h"

using namespace halvoran;

namespace {

// Stands in for the platform's tray icon and records what the tray code asks of it. A full
// replacement through set_menu raises menus, while set_item_text edits the stored entry and leaves
// the count alone, so a test can tell a rebuild from a change in place.
struct FakeTray final : platform::TrayIcon {
    void set_menu(const std::vector<platform::TrayMenuItem>& items) override {
        menu = items;
        menus += 1;
    }
    void set_item_text(const std::string& id, const std::string& text) override {
        for (auto& item : menu) {
            if (item.id == id) item.text = text;
        }
    }
    bool set_icon_png(std::span<const uint8_t> png) override {
        icon_bytes = png.size();
        return !png.empty();
    }
    void set_tooltip(const std::string& text) override { tooltip = text; }
    std::string kind() const override { return "fake"; }

    std::vector<platform::TrayMenuItem> menu;
    int menus = 0;
    size_t icon_bytes = 0;
    std::string tooltip;
};

// Does not own the tray: the factory hands ownership to the code under test and keeps this raw
// pointer to look inside. Each SetUp builds a new tray and points this at it.
FakeTray* g_tray = nullptr;
// The handlers the tray code gave the factory, kept so that a test can play a menu choice or a
// left click.
platform::TrayHandlers g_handlers;

class TrayGlue : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_application(&app);
        platform::WindowConfig main;
        main.label = "main";
        desktop::register_main_window_config(main);
        // Must be installed before build_tray_icon runs below, because this factory is what fills
        // g_tray and g_handlers.
        platform::install_tray_factory(
            [](const std::string&, const std::string&, std::span<const uint8_t> png,
               const std::vector<platform::TrayMenuItem>& menu, platform::TrayHandlers handlers)
                -> std::expected<std::unique_ptr<platform::TrayIcon>, platform::TrayBuildError> {
                auto tray = std::make_unique<FakeTray>();
                tray->menu = menu;
                tray->icon_bytes = png.size();
                // The raw pointer has to be taken before the unique_ptr is returned.
                g_tray = tray.get();
                g_handlers = std::move(handlers);
                return tray;
            });
        // The language, the connection state, the applied state and the rates outlive a single
        // test, so each test sets them back before it builds its tray.
        core::ui_locale_zh = false;
        desktop::tray_connection_state = 0;
        desktop::applied_tray_state = desktop::TRAY_STATE_NONE_APPLIED;
        desktop::traffic_rates.mark_unknown();
        auto built = desktop::build_tray_icon();
        ASSERT_TRUE(built && built->built);
        desktop::build_tray_menu();
        desktop::set_tray_icon_and_tooltip(0);
        // The menu and icon above were set directly for state 0. Recording that here makes the
        // first push of another state count as a change, and clearing menus next lets each test
        // count from zero.
        desktop::applied_tray_state = 0;
        g_tray->menus = 0;
    }
    // The application is a member of the fixture, so its pointer is withdrawn before the fixture
    // is destroyed.
    void TearDown() override {
        platform::install_tray_factory(nullptr);
        platform::install_application(nullptr);
    }
    halvoran::testing::FakeApplication app;
};

}  // namespace

TEST_F(TrayGlue, EqualPushesRebuildOnceAndALanguageChangeAlways) {
    desktop::set_tray_state("connected");  // without an event loop the refresh runs at once
    desktop::set_tray_state("connected");
    // The first push moves the applied state from 0 to 1 and rebuilds; the second finds 1 already
    // applied.
    EXPECT_EQ(g_tray->menus, 1);
    EXPECT_EQ(g_tray->menu[0].text, "Connected");
    EXPECT_EQ(g_tray->tooltip, "Halvoran — connected");
    EXPECT_GT(g_tray->icon_bytes, 0u);

    core::ui_locale_zh = true;
    desktop::refresh_tray();
    // The state is still 1, so this second rebuild comes from the refresh for the new language.
    EXPECT_EQ(g_tray->menus, 2);
    EXPECT_EQ(g_tray->menu[0].text, "已连接");
    EXPECT_EQ(g_tray->tooltip, "Halvoran — 已连接");

    // A display state the tray does not show as its own reads as not connected.
    desktop::set_tray_state("update-recovering");
    EXPECT_EQ(desktop::tray_connection_state.load(), 0);
    // Entry 4 is the action, after the state line, the speed line, a separator and Open.
    EXPECT_EQ(g_tray->menu[4].id, "connect");
}

TEST_F(TrayGlue, SpeedLineChangesInPlace) {
    desktop::post_speed_text("↓ 1.0 KB/s    ↑ 999 B/s");
    // The new text reached entry 1 through set_item_text, so the menu was not replaced.
    EXPECT_EQ(g_tray->menus, 0);
    EXPECT_EQ(g_tray->menu[1].text, "↓ 1.0 KB/s    ↑ 999 B/s");
}

TEST_F(TrayGlue, QuitEndsAtOnceOnlyWhenNotConnectedAndLeftClickPresents) {
    g_handlers.on_menu_item("quit");
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});

    desktop::tray_connection_state = 5;  // disconnecting: Quit is ignored
    g_handlers.on_menu_item("quit");
    // Still the single code from the first Quit.
    EXPECT_EQ(app.exit_codes.size(), 1u);

    desktop::tray_connection_state = 1;  // connected: the page disconnects, then quits
    g_handlers.on_menu_item("quit");
    EXPECT_EQ(app.exit_codes.size(), 1u);
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back().first, "disconnect-requested");

    g_handlers.on_left_click();
    EXPECT_TRUE(app.window());
}

TEST(TrayBuild, MenusOfTheSameShapeCanBeUpdatedInPlace) {
    using Item = platform::TrayMenuItem;
    const std::vector<Item> not_connected = {
        {"connection_state_value", "Not connected", false, false},
        {"", "", true, true},
        {"connect", "Connect", true, false}};
    const std::vector<Item> connected = {{"connection_state_value", "Connected", false, false},
                                         {"", "", true, true},
                                         {"disconnect", "Disconnect", false, false}};
    const std::vector<Item> separator_moved = {
        {"connection_state_value", "Connected", false, false},
        {"disconnect", "Disconnect", true, false},
        {"", "", true, true}};
    const std::vector<Item> one_item = {{"open", "Open Halvoran", true, false}};

    // Texts, states and ids may all differ.
    EXPECT_TRUE(platform::tray_menu_layout_matches(not_connected, connected));
    // Both menus have three entries, but the separator moves from index 1 to index 2.
    EXPECT_FALSE(platform::tray_menu_layout_matches(connected, separator_moved));
    // One entry against three: a different length cannot be updated in place.
    EXPECT_FALSE(platform::tray_menu_layout_matches(one_item, connected));
    EXPECT_FALSE(platform::tray_menu_layout_matches({}, one_item));
}

// The shell's tray on the Windows backend, in Wine's notification area (a display is needed):
// the icon is taken, its menu and tooltip are the ones of each language and state, the speed
// line changes in place, and a left-button release presents the main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "desktop/tray_model.h"
#include "platform/application.h"
#include "platform/tray.h"
#include "platform/win32/tray.h"
#include "platform/win32/wide_text.h"
#include "services/preferences.h"
#include "unit/fake_platform.h"
#include "win32/desktop/wine_desktop.h"

namespace {

namespace desktop = halvoran::desktop;
namespace platform = halvoran::platform;
using platform::win32::Win32TrayIcon;

struct ShownItem {
    std::string id;
    std::string text;
    bool enabled = false;
    bool separator = false;
    bool operator==(const ShownItem&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShownItem& item) {
    if (item.separator) return out << "(separator)";
    return out << item.id << " \"" << item.text << "\"" << (item.enabled ? "" : " disabled");
}

class TrayUnderWine : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::install_application(&app);
        desktop::register_main_window_config(
            platform::WindowConfig{.label = "main", .visible = false});
        platform::install_tray_factory(
            [this](const std::string&, const std::string& title, std::span<const uint8_t> png,
                   const std::vector<platform::TrayMenuItem>& menu, platform::TrayHandlers handlers)
                -> std::expected<std::unique_ptr<platform::TrayIcon>, platform::TrayBuildError> {
                auto tray = Win32TrayIcon::create(title, png, menu, std::move(handlers));
                if (!tray) return std::unexpected(tray.error());
                shown = tray->get();
                return std::unique_ptr<platform::TrayIcon>(std::move(*tray));
            });
        desktop::tray_connection_state = 0;
        desktop::applied_tray_state = desktop::TRAY_STATE_NONE_APPLIED;
    }
    void TearDown() override {
        platform::install_application(nullptr);
        halvoran::core::ui_locale_zh = false;
    }

    std::vector<ShownItem> menu() const {
        std::vector<ShownItem> items;
        for (const auto& item : shown->shown_menu())
            items.push_back({item.id, item.text, item.enabled, item.separator});
        return items;
    }

    void apply_state(uint8_t state) {
        desktop::tray_connection_state = state;
        desktop::refresh_tray_if_changed();
    }

    halvoran::testing::FakeApplication app;
    Win32TrayIcon* shown = nullptr;
};

const ShownItem SEPARATOR{"", "", false, true};

// Wine's notification area without a taskbar is a small window of explorer's own, shown while it
// holds icons. Waits for it (the bound is only for a tray that never shows).
bool wine_tray_shows_icons(bool shown = true) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        HWND tray = FindWindowW(nullptr, L"Wine System Tray");
        if ((tray && IsWindowVisible(tray)) == shown) return true;
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs this thread's messages (the icon's window lives on it).
void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Runs this thread's messages until `done` holds; false when it never does.
template <typename Condition>
bool pump_until(Condition done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pump_messages();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

using halvoran::wine_shell_testing::Button;

// Clicks this test's icon in Wine's notification area until `done` holds.
template <typename Condition>
bool click_icon_in_wine_tray_until(Condition done, Button button = Button::left) {
    return halvoran::wine_shell_testing::click_icon_in_wine_tray_until(done, button, pump_messages);
}

// Takes entry `index` of the tray menu that `open` opens: the menu runs its own loop on this
// thread until a choice, so another thread walks it with the keyboard once it is open.
void choose_tray_menu_entry(int index,
                            const std::function<void(const std::atomic<bool>& chosen)>& open) {
    std::atomic<bool> chosen{false};
    std::thread walker([&] {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        HWND popup = nullptr;
        HMENU menu = nullptr;
        auto highlighted = [&](int entry) {
            MENUITEMINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = MIIM_STATE;
            return GetMenuItemInfoW(menu, entry, TRUE, &info) && (info.fState & MFS_HILITE);
        };
        while (std::chrono::steady_clock::now() < bound) {
            if (!popup) {
                popup = FindWindowW(L"#32768", nullptr);
                if (popup) menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
            } else if (highlighted(index)) {
                PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
                chosen = true;
                return;
            } else {
                PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the menu did not open, or entry " << index << " could not be reached";
        if (popup) PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
        chosen = true;
    });
    open(chosen);
    walker.join();
}

TEST_F(TrayUnderWine, TheIconIsTakenWithTheMenuAndTooltipOfEachLanguage) {
    struct Language {
        bool zh;
        std::string not_connected, open, connect, version, quit, tooltip;
        std::string disconnecting, disconnect, disconnect_quit, tooltip_disconnecting;
    };
    const Language languages[] = {
        {false, "Not connected", "Open Halvoran", "Connect", "Version " HALVORAN_VERSION_TEXT,
         "Quit Halvoran", "Halvoran — not connected", "Disconnecting…", "Disconnect",
         "Disconnect & Quit", "Halvoran — disconnecting…"},
        {true, "未连接", "打开 Halvoran", "连接", "版本 " HALVORAN_VERSION_TEXT, "退出 Halvoran",
         "Halvoran — 未连接", "正在断开连接…", "断开连接", "断开并退出",
         "Halvoran — 正在断开连接…"},
    };
    const std::string no_speed = "↓ —    ↑ —";
    for (const auto& l : languages) {
        SCOPED_TRACE(l.zh ? "Chinese" : "English");
        halvoran::core::ui_locale_zh = l.zh;
        desktop::tray_connection_state = 0;
        auto outcome = desktop::build_tray_icon();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->built) << outcome->unavailable_reason;
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(wine_tray_shows_icons()) << "the icon is not in Wine's notification area";
        // As the set-up builds it: the one Open item, no tooltip yet.
        EXPECT_EQ(menu(), (std::vector<ShownItem>{{"open", l.open, true, false}}));
        EXPECT_EQ(shown->shown_tooltip(), L"");

        desktop::build_tray_menu();
        desktop::set_tray_icon_and_tooltip(0);
        desktop::applied_tray_state = 0;
        EXPECT_EQ(menu(),
                  (std::vector<ShownItem>{{"connection_state_value", l.not_connected, false, false},
                                          {"connection_speed_value", no_speed, false, false},
                                          SEPARATOR,
                                          {"open", l.open, true, false},
                                          {"connect", l.connect, true, false},
                                          SEPARATOR,
                                          {"version_value", l.version, false, false},
                                          {"quit", l.quit, true, false}}));
        EXPECT_EQ(platform::win32::from_wide(shown->shown_tooltip()), l.tooltip);

        apply_state(5);
        EXPECT_EQ(menu(),
                  (std::vector<ShownItem>{{"connection_state_value", l.disconnecting, false, false},
                                          {"connection_speed_value", no_speed, false, false},
                                          SEPARATOR,
                                          {"open", l.open, true, false},
                                          {"disconnect", l.disconnect, false, false},
                                          SEPARATOR,
                                          {"version_value", l.version, false, false},
                                          {"quit", l.disconnect_quit, false, false}}));
        EXPECT_EQ(platform::win32::from_wide(shown->shown_tooltip()), l.tooltip_disconnecting);
    }
}

TEST_F(TrayUnderWine, TheSpeedLineChangesInPlaceAndTheNextMenuKeepsIt) {
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    desktop::build_tray_menu();
    // No event loop is installed here: the post runs at once.
    desktop::post_speed_text("↓ 1.0 KB/s    ↑ 999 B/s");
    const auto items = menu();
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[1].text, "↓ 1.0 KB/s    ↑ 999 B/s");
    EXPECT_FALSE(items[1].enabled);
    EXPECT_EQ(items[0].text, "Not connected");
}

TEST_F(TrayUnderWine, AnEndingShellTakesItsIconOutOfTheNotificationArea) {
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    ASSERT_TRUE(wine_tray_shows_icons());
    // The exit ends the process without destroying the icon; left there, it would linger.
    platform::win32::remove_tray_icons_before_exit();
    EXPECT_TRUE(wine_tray_shows_icons(false)) << "the icon is still in Wine's notification area";
}

TEST_F(TrayUnderWine, TheMenuOpensOnItsEventAndAChoiceReachesTheShell) {
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    desktop::build_tray_menu();
    const LPARAM request = shown->uses_version4() ? MAKELPARAM(WM_CONTEXTMENU, 1) : WM_RBUTTONUP;
    // Open is entry 3.
    choose_tray_menu_entry(3, [&](const std::atomic<bool>&) {
        SendMessageW(shown->window(), Win32TrayIcon::CALLBACK_MESSAGE, 0, request);
    });
    ASSERT_NE(app.window(), nullptr) << "choosing Open did not present the main window";
    EXPECT_TRUE(app.window()->visible);
}

// A shell without web views has no page to carry out a Connect or Disconnect: a connected user
// quits from the tray's own menu, opened with the right button in Wine's notification area.
TEST_F(TrayUnderWine, WithoutAPageTheMenuOffersNoRequestAndQuitEndsTheShellWhileConnected) {
    app.web_views = false;
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    desktop::build_tray_menu();
    desktop::set_tray_icon_and_tooltip(0);
    desktop::applied_tray_state = 0;
    apply_state(1);
    EXPECT_EQ(menu(), (std::vector<ShownItem>{
                          {"connection_state_value", "Connected", false, false},
                          {"connection_speed_value", "↓ —    ↑ —", false, false},
                          SEPARATOR,
                          {"open", "Open Halvoran", true, false},
                          SEPARATOR,
                          {"version_value", "Version " HALVORAN_VERSION_TEXT, false, false},
                          {"quit", "Quit Halvoran", true, false}}));
    ASSERT_TRUE(wine_tray_shows_icons());
    choose_tray_menu_entry(6, [&](const std::atomic<bool>& chosen) {
        click_icon_in_wine_tray_until([&] { return chosen.load(); }, Button::right);
    });
    EXPECT_TRUE(pump_until([&] { return !app.exit_codes.empty(); }));
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
    EXPECT_TRUE(app.events.empty()) << "a request went to a page that does not exist";
}

// As the notification area tells them (Wine's as Windows' does): a click is the button's release
// and then a selection; the keyboard's choice of the icon is a selection of its own.
TEST_F(TrayUnderWine, AClickAndTheKeyboardsChoiceEachPresentTheMainWindowOnce) {
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    ASSERT_TRUE(shown->uses_version4());
    auto event = [&](UINT mouse) {
        SendMessageW(shown->window(), Win32TrayIcon::CALLBACK_MESSAGE, 0, MAKELPARAM(mouse, 1));
    };
    auto presented = [&] {
        return std::count_if(app.events.begin(), app.events.end(),
                             [](const auto& e) { return e.first == "shell-presented"; });
    };
    event(WM_LBUTTONDOWN);
    event(WM_MOUSEMOVE);
    event(WM_LBUTTONDBLCLK);
    EXPECT_EQ(app.window(), nullptr);
    event(WM_LBUTTONUP);
    ASSERT_NE(app.window(), nullptr);
    EXPECT_TRUE(app.window()->visible);
    event(WM_MOUSEMOVE);
    event(NIN_SELECT);
    EXPECT_EQ(presented(), 1) << "one click presented the window twice";

    struct Choice {
        const char* what;
        std::vector<UINT> events;
    };
    const Choice choices[] = {
        {"Space or Enter on the icon chosen with the keyboard", {NIN_KEYSELECT}},
        {"Enter on the icon chosen with the mouse", {NIN_SELECT}},
        {"a click after a keyboard choice",
         {NIN_KEYSELECT, WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}},
    };
    for (const auto& choice : choices) {
        app.window()->visible = false;
        const auto before = presented();
        for (UINT e : choice.events) event(e);
        EXPECT_TRUE(app.window()->visible) << choice.what;
        EXPECT_EQ(presented() - before, choice.events.size() == 1 ? 1 : 2) << choice.what;
    }
}

// Wine's notification area cannot restart within a session (its process owns the desktop
// window, which outlives it) and never broadcasts "TaskbarCreated": the test does what a
// restarted Explorer amounts to for the icon. The area forgets it, then the broadcast comes.
TEST_F(TrayUnderWine,
       AClickInTheNotificationAreaPresentsTheWindowBeforeAndAfterTheTaskbarRestarts) {
    ASSERT_TRUE(desktop::build_tray_icon().value().built);
    // As the set-up and a later state push leave it: new image and tooltip after the add.
    desktop::build_tray_menu();
    desktop::set_tray_icon_and_tooltip(0);
    apply_state(1);
    ASSERT_TRUE(wine_tray_shows_icons());

    ASSERT_TRUE(click_icon_in_wine_tray_until([&] {
        return app.window() && app.window()->visible;
    })) << "a click on the icon did not present the main window";
    app.window()->visible = false;

    NOTIFYICONDATAW forgotten{};
    forgotten.cbSize = sizeof forgotten;
    forgotten.hWnd = shown->window();
    forgotten.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &forgotten));
    ASSERT_TRUE(wine_tray_shows_icons(false));
    SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ASSERT_TRUE(pump_until([] {
        HWND tray = FindWindowW(nullptr, L"Wine System Tray");
        return tray && IsWindowVisible(tray);
    })) << "the icon was not added again";
    EXPECT_EQ(platform::win32::from_wide(shown->shown_tooltip()), "Halvoran — connected");

    EXPECT_TRUE(click_icon_in_wine_tray_until([&] { return app.window()->visible; }))
        << "the icon added again answers no click";
}

}  // namespace

// The notification-area icon's texts and events as Windows takes them: menu texts shown as they
// are (a Windows menu reads "&" as an access-key mark), tooltips cut to what the icon data holds,
// and the mouse events of both versions of the notification protocol.
#include <gtest/gtest.h>

#include <string>

#include "desktop/tray_icons.h"
#include "desktop/tray_model.h"
#include "platform/win32/tray.h"

namespace {

using halvoran::platform::win32::menu_item_text;
using halvoran::platform::win32::tooltip_text;
using halvoran::platform::win32::tray_mouse_event;
using halvoran::platform::win32::TrayMouseEvent;

TEST(Win32TrayText, MenuTextsShowEveryAmpersand) {
    // The shell hands over displayed text: the model's "Disconnect && Quit" arrives as one "&".
    EXPECT_EQ(menu_item_text(halvoran::desktop::displayed_menu_text("Disconnect && Quit")),
              L"Disconnect && Quit");
    EXPECT_EQ(menu_item_text("&&&"), L"&&&&&&");
    EXPECT_EQ(menu_item_text("断开并退出"), L"断开并退出");
    EXPECT_EQ(menu_item_text("↓ 1.2 MB/s    ↑ 35 KB/s"), L"↓ 1.2 MB/s    ↑ 35 KB/s");
}

TEST(Win32TrayText, TooltipsAreCutToWhatTheIconDataHolds) {
    EXPECT_EQ(tooltip_text("Halvoran — 正在连接…"), L"Halvoran — 正在连接…");
    EXPECT_EQ(tooltip_text(std::string(127, 'a')), std::wstring(127, L'a'));
    EXPECT_EQ(tooltip_text(std::string(300, 'a')), std::wstring(127, L'a'));
    // A character outside the basic plane is two units: never cut between them.
    const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600
    EXPECT_EQ(tooltip_text(std::string(126, 'a') + pair), std::wstring(126, L'a'));
    EXPECT_EQ(tooltip_text(std::string(125, 'a') + pair),
              std::wstring(125, L'a') + L"\xD83D\xDE00");
}

TEST(Win32TrayText, MouseEventsOfBothProtocolVersions) {
    struct Case {
        LPARAM lparam;
        bool version4;
        TrayMouseEvent expected;
    };
    const Case cases[] = {
        // Version 4: the event in the low word, the icon id in the high word.
        {MAKELPARAM(WM_LBUTTONUP, 1), true, TrayMouseEvent::left_up},
        {MAKELPARAM(WM_CONTEXTMENU, 1), true, TrayMouseEvent::context_menu},
        {MAKELPARAM(WM_RBUTTONUP, 1), true, TrayMouseEvent::none},  // WM_CONTEXTMENU follows
        {MAKELPARAM(WM_LBUTTONDOWN, 1), true, TrayMouseEvent::left_down},
        {MAKELPARAM(WM_LBUTTONDBLCLK, 1), true, TrayMouseEvent::none},
        {MAKELPARAM(WM_MOUSEMOVE, 1), true, TrayMouseEvent::none},
        {MAKELPARAM(NIN_SELECT, 1), true, TrayMouseEvent::select},
        {MAKELPARAM(NIN_KEYSELECT, 1), true, TrayMouseEvent::key_select},
        // Before it: lParam is the mouse message itself.
        {WM_LBUTTONUP, false, TrayMouseEvent::left_up},
        {WM_RBUTTONUP, false, TrayMouseEvent::context_menu},
        {WM_MBUTTONUP, false, TrayMouseEvent::none},
        {WM_RBUTTONDOWN, false, TrayMouseEvent::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_mouse_event(c.lparam, c.version4), c.expected)
            << std::hex << c.lparam << (c.version4 ? " (version 4)" : "");
    }
}

TEST(Win32TrayText, TheFourStateIconsDecodeAndOtherBytesDoNot) {
    for (const char* name : {"grey", "blue", "green", "orange"}) {
        HICON icon =
            halvoran::platform::win32::icon_from_png(halvoran::desktop::tray_icon_png(name));
        EXPECT_NE(icon, nullptr) << name;
        if (icon) DestroyIcon(icon);
    }
    const uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
    EXPECT_EQ(halvoran::platform::win32::icon_from_png(not_png), nullptr);
    EXPECT_EQ(halvoran::platform::win32::icon_from_png({}), nullptr);
    const auto grey = halvoran::desktop::tray_icon_png("grey");
    EXPECT_EQ(halvoran::platform::win32::icon_from_png(grey.first(40)), nullptr) << "cut short";
}

}  // namespace

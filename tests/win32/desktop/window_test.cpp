// A window of the Windows backend under Wine with a display: it shows the program's icon (this
// test program carries the shell's resources) in the sizes of its scale, and a move to a monitor
// of another scale (WM_DPICHANGED) takes the frame the system proposes and the icon in that
// scale's sizes.
#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

#include "platform/win32/window.h"
#include "win32/win32_test_support.h"

namespace {

using halvoran::platform::WindowConfig;
using halvoran::platform::win32::Win32Window;
using halvoran::win32_testing::icon_size;

TEST(WindowUnderWine, ShowsTheProgramsIconAndFollowsAMoveToAMonitorOfAnotherScale) {
    auto created = Win32Window::create(
        WindowConfig{.label = "main", .title = "Halvoran", .width = 362, .height = 620}, {});
    ASSERT_TRUE(created) << created.error();
    const HWND window = (*created)->hwnd();

    ASSERT_EQ(GetDpiForWindow(window), UINT{USER_DEFAULT_SCREEN_DPI});
    EXPECT_EQ(icon_size(window, ICON_BIG), std::make_pair(32L, 32L));
    EXPECT_EQ(icon_size(window, ICON_SMALL), std::make_pair(16L, 16L));

    // The system's proposal for 150 % (within this small display): where the frame goes and how
    // large it becomes.
    RECT proposed{40, 30, 40 + 420, 30 + 540};
    EXPECT_EQ(SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144),
                           reinterpret_cast<LPARAM>(&proposed)),
              0);
    RECT frame{};
    ASSERT_TRUE(GetWindowRect(window, &frame));
    EXPECT_EQ(frame.left, 40);
    EXPECT_EQ(frame.top, 30);
    EXPECT_EQ(frame.right - frame.left, 420);
    EXPECT_EQ(frame.bottom - frame.top, 540);
    EXPECT_EQ(icon_size(window, ICON_BIG), std::make_pair(48L, 48L));
    EXPECT_EQ(icon_size(window, ICON_SMALL), std::make_pair(24L, 24L));
}

}  // namespace

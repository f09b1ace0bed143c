// The Linux tray backend on a machine without any tray: an image that cannot be decoded is told
// apart from a desktop that offers no tray, before any tray host is looked for, and the shell's
// tray start on such a machine is window-only mode, not a failed start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/tray.h"
#include "desktop/tray_icons.h"
#include "platform/gtk/gtk_tray.h"

using namespace halvoran;
using Kind = platform::TrayBuildError::Kind;

namespace {

class GtkTrayWithoutHost : public ::testing::Test {
protected:
    void SetUp() override {
        // No session bus and no display: neither a StatusNotifierItem host nor an XEmbed tray.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvoran-test-bus", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }

    std::expected<std::unique_ptr<platform::TrayIcon>, platform::TrayBuildError> build(
        std::span<const uint8_t> png) {
        const std::vector<platform::TrayMenuItem> menu = {{"open", "Open Halvoran", true, false}};
        return platform::gtk::create_gtk_tray_icon("main", "Halvoran", png, menu, {});
    }
};

}  // namespace

TEST_F(GtkTrayWithoutHost, AnImageThatCannotBeDecodedIsBadContent) {
    const auto grey = desktop::tray_icon_png("grey");
    ASSERT_GT(grey.size(), 64u);
    const std::string text = "not an image at all";
    std::vector<uint8_t> garbled(grey.begin(), grey.end());
    for (size_t i = 16; i < garbled.size(); ++i) garbled[i] ^= 0x5a;  // the signature stays

    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"text", {text.begin(), text.end()}},
        {"truncated", {grey.begin(), grey.begin() + 40}},
        {"garbled after the signature", garbled},
    };
    for (const auto& [name, bytes] : cases) {
        auto built = build(bytes);
        ASSERT_FALSE(built) << name;
        EXPECT_EQ(built.error().kind, Kind::bad_content) << name << ": " << built.error().text;
    }
}

TEST_F(GtkTrayWithoutHost, AGoodImageWithoutATrayIsNoTray) {
    for (const char* name : {"grey", "blue", "green", "orange"}) {
        auto built = build(desktop::tray_icon_png(name));
        ASSERT_FALSE(built) << name;
        EXPECT_EQ(built.error().kind, Kind::no_tray) << name << ": " << built.error().text;
    }
}

TEST_F(GtkTrayWithoutHost, TheShellsTrayStartIsWindowOnly) {
    platform::install_tray_factory(platform::gtk::create_gtk_tray_icon);
    auto built = desktop::build_tray_icon();
    platform::install_tray_factory(nullptr);
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->built);
    EXPECT_EQ(built->unavailable_reason, "no StatusNotifierItem host or XEmbed tray is running");
}

// The desktop's dark or light style in the real shell: read from the settings portal of the
// session bus (a small fake one here) and followed while the shell runs, as the page's
// prefers-color-scheme; a portal that never answers does not hold up the window, and a theme the
// user forced wins.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

// The page's window background in each theme.
constexpr const char* LIGHT_BG = "rgb(247, 247, 249)";
constexpr const char* DARK_BG = "rgb(44, 44, 48)";

class Portal {
  public:
    Portal(Session& session, const std::vector<std::string>& args)
        : process_(session.start(HALVORAN_FAKE_PORTAL_PATH, args)) {
        ready_ = eventually([&] { return said("ready"); }, 10s);
    }
    bool ready() const { return ready_; }
    bool said(const std::string& line) const {
        return process_.out().find(line + "\n") != std::string::npos;
    }
    // The desktop switches its style: SIGUSR1 to dark, SIGUSR2 to light.
    bool switch_to(bool dark) {
        ::kill(process_.pid(), dark ? SIGUSR1 : SIGUSR2);
        return eventually([&] { return said(dark ? "changed 1" : "changed 2"); }, 10s);
    }

  private:
    Process process_;
    bool ready_ = false;
};

// The page's theme, as "dark" or "light" with the background it draws (they must agree).
std::string page_theme(WebDriver& driver) {
    auto probe = driver.execute(R"JS(
        return [matchMedia("(prefers-color-scheme: dark)").matches,
                getComputedStyle(document.body).backgroundColor];
    )JS");
    if (!probe.is_array() || probe.size() != 2) return "unknown: " + probe.dump();
    const auto background = probe[1].get<std::string>();
    if (probe[0] == true && background == DARK_BG) return "dark";
    if (probe[0] == false && background == LIGHT_BG) return "light";
    return "mixed: " + probe.dump();
}

bool theme_becomes(WebDriver& driver, const std::string& theme) {
    return eventually([&] { return page_theme(driver) == theme; }, 20s);
}

}  // namespace

TEST(ColorScheme, TheDesktopsStyleReachesThePageAndIsFollowed) {
    struct Case {
        const char* what;
        std::vector<std::string> portal_args;
        const char* read;
    };
    const Case cases[] = {
        {"a current portal", {"--color-scheme", "1"}, "read ReadOne"},
        {"a portal before ReadOne", {"--color-scheme", "1", "--no-read-one"}, "read Read"},
    };
    for (const auto& c : cases) {
        Session session;
        Portal portal(session, c.portal_args);
        ASSERT_TRUE(portal.ready()) << c.what;
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
        EXPECT_TRUE(portal.said(c.read)) << c.what;
        EXPECT_TRUE(theme_becomes(driver, "dark")) << c.what << ": " << page_theme(driver);
        if (c.read == std::string("read ReadOne")) {
            EXPECT_TRUE(session.screenshot(screenshot_path("desktop-style-dark.png")));
        }

        // The desktop turns light, then dark again; the change of another appearance setting
        // that follows each is no change of style.
        ASSERT_TRUE(portal.switch_to(false));
        EXPECT_TRUE(theme_becomes(driver, "light")) << c.what << ": " << page_theme(driver);
        ASSERT_TRUE(portal.switch_to(true));
        EXPECT_TRUE(theme_becomes(driver, "dark")) << c.what << ": " << page_theme(driver);
    }
}

// A portal whose backend hangs: the window and its page come as without a portal, in the light
// theme, and the style follows once the desktop announces one.
TEST(ColorScheme, APortalThatNeverAnswersHoldsNothingUp) {
    Session session;
    Portal portal(session, {"--color-scheme", "1", "--silent"});
    ASSERT_TRUE(portal.ready());
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(session.wait_for_log_event("renderer_first_status_rendered", 30s));
    EXPECT_TRUE(portal.said("read ReadOne"));
    EXPECT_EQ(page_theme(driver), "light");

    ASSERT_TRUE(portal.switch_to(true));
    EXPECT_TRUE(theme_becomes(driver, "dark")) << page_theme(driver);
}

// A theme the user chose (GTK_THEME, or GTK's own settings asking for a dark theme) is kept
// whatever the desktop's style; the portal is not even asked, nor followed.
TEST(ColorScheme, AThemeTheUserForcedWins) {
    struct Case {
        const char* what;
        const char* gtk_theme;     // null: unset
        const char* settings_ini;  // null: none
        const char* portal_scheme;
        const char* theme;
    };
    const Case cases[] = {
        {"GTK_THEME light, desktop dark", "Adwaita", nullptr, "1", "light"},
        {"GTK_THEME dark, desktop light", "Adwaita:dark", nullptr, "2", "dark"},
        {"GTK's dark-theme setting, desktop light", nullptr,
         "[Settings]\ngtk-application-prefer-dark-theme=true\n", "2", "dark"},
    };
    for (const auto& c : cases) {
        Session session;
        if (c.gtk_theme) session.set_env("GTK_THEME", c.gtk_theme);
        if (c.settings_ini) {
            const auto dir = session.root() / "config" / "gtk-3.0";
            std::filesystem::create_directories(dir);
            std::ofstream(dir / "settings.ini") << c.settings_ini;
        }
        Portal portal(session, {"--color-scheme", c.portal_scheme});
        ASSERT_TRUE(portal.ready()) << c.what;
        WebDriver driver(session);
        ASSERT_TRUE(driver.ok()) << driver.error();
        // The portal would have been asked before the window was made.
        ASSERT_TRUE(session.wait_for_log_event("renderer_first_status_rendered", 30s)) << c.what;
        EXPECT_FALSE(portal.said("read ReadOne")) << c.what;
        EXPECT_EQ(page_theme(driver), c.theme) << c.what;
    }
}

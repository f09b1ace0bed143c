// The real web UI inside the real shell, driven as a user would through WebDriver, with the
// stand-in command-line program beside the binary.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

}  // namespace

TEST(WebUi, ConnectAndDisconnectFromTheHomeView) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);

    EXPECT_EQ(main_button_text(driver), "Connect");
    ASSERT_TRUE(click_main_button_until(driver, "Connected")) << page_text(driver);

    // The page ran the stand-in through the shell, marked as the desktop's own run.
    bool connect_seen = false;
    for (const auto& run : journal(session)) {
        if (run["args"] == nlohmann::json::array({"connect", "--json"})) {
            connect_seen = true;
            EXPECT_EQ(run["managed_by"], "desktop-app");
        }
    }
    EXPECT_TRUE(connect_seen);

    EXPECT_EQ(main_button_text(driver), "Disconnect");
    ASSERT_TRUE(click_main_button_until(driver, "Not connected")) << page_text(driver);
}

TEST(WebUi, CommandLineFailureIsShownInPlace) {
    Session session;
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json") << R"({"rules":[{"args":["connect"],
        "fail":{"reason":"worker-offline","message":"the Worker did not answer","hint":"check the Worker"}}]})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    EXPECT_TRUE(click_main_button_until(driver, "the Worker did not answer")) << page_text(driver);
    EXPECT_TRUE(session.wait_for_log_event("cli_failed"));
}

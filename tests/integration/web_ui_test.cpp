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
    // The program's advice stands on its own line under its message.
    EXPECT_EQ(driver.execute("return document.querySelector('.errorbox .error').textContent;"),
              "the Worker did not answer\ncheck the Worker");
    EXPECT_TRUE(session.wait_for_log_event("cli_failed"));
}

// A busy service: every status query takes 4 s. The home shows what a click asked for at once,
// and the answer of a query that began before the click never brings the old state back.
TEST(WebUi, ConnectAndDisconnectShowAtOnceWhileTheStatusIsSlow) {
    Session session;
    std::filesystem::create_directories(session.standin_state());
    // The program has an intent of its own from an earlier Disconnect.
    std::ofstream(session.standin_state() / "standin-state.json")
        << R"({"intent_connected": false})";
    std::ofstream(session.standin_state() / "scenario.json")
        << R"({"rules":[{"args":["status"],"sleep_ms":4000}]})";
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(page_shows(driver, "Not connected", 40s)) << page_text(driver);
    // Every title the home shows from the latest click on the main button on, with its time
    // from the click (the page takes the click before the home's own handler does).
    ASSERT_EQ(driver.execute(R"JS(
        const title = document.querySelector('.homehead .title');
        window.__halvoranTitles = [];
        let clicked = performance.now();
        document.addEventListener('click', (event) => {
            if (!(event.target instanceof Element) || !event.target.closest('button.connect-action')) return;
            clicked = performance.now();
            window.__halvoranTitles = [];
        }, true);
        new MutationObserver(() => window.__halvoranTitles.push([performance.now() - clicked, title.textContent]))
            .observe(title, { childList: true, characterData: true, subtree: true });
        return true;
    )JS"),
              true);
    struct Step {
        const char* before;
        const char* pending;
        const char* after;
    };
    for (const Step step : {Step{"Not connected", "Connecting…", "Connected"},
                            Step{"Connected", "Disconnecting…", "Not connected"}}) {
        auto button = driver.find("button.connect-action");
        ASSERT_TRUE(button);
        ASSERT_TRUE(driver.click(*button));
        ASSERT_TRUE(eventually(
            [&] {
                return driver.execute(
                           "return document.querySelector('.homehead .title').textContent;") ==
                       step.after;
            },
            40s))
            << page_text(driver);
        const auto titles = driver.execute("return window.__halvoranTitles;");
        ASSERT_FALSE(titles.empty()) << step.pending;
        EXPECT_EQ(titles.front()[1], std::string(step.pending)) << titles.dump();
        EXPECT_LT(titles.front()[0].get<double>(), 1000.0) << titles.dump();
        for (const auto& shown : titles)
            EXPECT_NE(shown[1], std::string(step.before)) << titles.dump();
    }
}

// Hotel Wi-Fi after a Disconnect: the program stopped the tunnel long ago, and the network now
// asks for a sign-in. That is what the home shows, not a disconnect that did not finish.
TEST(WebUi, AStoppedTunnelOnACaptiveNetworkShowsTheWiFiSignIn) {
    Session session;
    std::filesystem::create_directories(session.standin_state());
    const auto long_ago = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          100;
    std::ofstream(session.standin_state() / "standin-state.json") << nlohmann::json{
        {"intent_connected", false},
        {"intent_since_unix", long_ago},
        {"network_access", "captive"}}.dump();
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(eventually([&] {
        return driver.execute(
                   "const t = document.querySelector('.homehead .title'); "
                   "return t ? t.textContent : '';") == "Wi-Fi sign-in required";
    })) << page_text(driver);
    EXPECT_EQ(page_text(driver).find("Disconnect not complete"), std::string::npos);
    EXPECT_EQ(
        driver.execute(
            "return document.querySelector('.homehead .title').classList.contains('captive');"),
        true);
}

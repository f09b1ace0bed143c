// An administrator action in the real shell: a Connect that the program says needs elevation is
// offered again, the user agrees, and the shell's elevated copy (started through a stand-in for
// pkexec that approves) connects. Test builds let the session name the install root, its owner
// and the prompt program, since a build directory is not a root-owned install.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "integration/harness.h"
#include "integration/page_support.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

// The elevation settings, and a stand-in for which the unelevated Connect needs administrator
// rights; the elevated one (which passes "--state") is answered as usual.
void prepare_elevated_connect(Session& session, const std::string& answer) {
    prepare_elevation(session, answer);
    std::filesystem::create_directories(session.standin_state());
    std::ofstream(session.standin_state() / "scenario.json")
        << R"({"rules":[{"args":["connect","--json"],
        "exact":true,"fail":{"reason":"elevation-required","message":"connecting needs administrator access"}}]})";
}

// Presses Connect and answers the consent step with its "Continue" button.
void connect_and_agree(Session& session, WebDriver& driver) {
    ASSERT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    ASSERT_TRUE(click_main_button_until(driver, "Connecting needs administrator access"))
        << page_text(driver);
    std::optional<std::string> agree;
    ASSERT_TRUE(
        eventually([&] { return (agree = driver.find(".overlay button.primary")).has_value(); }));
    EXPECT_EQ(driver.text(*agree), "Continue");
    ASSERT_TRUE(driver.click(*agree));
}

}  // namespace

TEST(Elevation, RetryOfAFailedConnectRunsElevatedAndConnects) {
    Session session;
    prepare_elevated_connect(session, "approve");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    connect_and_agree(session, driver);
    // The home view afterwards: connected, no error box left, Disconnect offered.
    EXPECT_TRUE(eventually([&] { return main_button_text(driver) == "Disconnect"; }))
        << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Connected")) << page_text(driver);
    EXPECT_FALSE(driver.find(".errorbox"));
    session.screenshot(session.root() / "elevated-connect.png");

    // The stand-in program ran once elevated, through the shell's worker, for this user's state.
    std::vector<nlohmann::json> elevated;
    for (const auto& run : read_jsonl(session.standin_state() / "journal.jsonl"))
        if (run["args"].size() == 3 && run["args"][1] == "--state") elevated.push_back(run);
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_EQ(elevated[0]["args"],
              nlohmann::json::array({"connect", "--state", session.standin_state().string()}));
    EXPECT_EQ(elevated[0]["managed_by"], "desktop-app");

    auto prompts = read_jsonl(session.root() / "elevator.jsonl");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["program"], std::filesystem::canonical(HALVORAN_SHELL_PATH).string());
    EXPECT_EQ(prompts[0]["args"][0], "--elevated-run");
}

TEST(Elevation, DeclinedPromptLeavesTheConnectionAlone) {
    Session session;
    prepare_elevated_connect(session, "declined");
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    connect_and_agree(session, driver);
    EXPECT_TRUE(page_shows(driver, "Administrator access was declined")) << page_text(driver);
    EXPECT_TRUE(page_shows(driver, "Not connected")) << page_text(driver);
    EXPECT_EQ(read_jsonl(session.root() / "elevator.jsonl").size(), 1u);

    // Through the bridge the command always answers with a result, a refusal included, and a
    // refused vector never reaches the prompt.
    auto refused = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"run_elevated", {{"args", {"routing", "smart"}}}}));
    EXPECT_EQ(
        refused,
        (nlohmann::json{
            {"ok", true},
            {"value", {{"status", "error"}, {"detail", "refusing to elevate `routing smart`"}}}}));
    EXPECT_EQ(read_jsonl(session.root() / "elevator.jsonl").size(), 1u);
}

// The update check in the running shell: the web UI's own check at start and a check it asks for,
// against the build's four feeds. A test build's feeds are on hosts that cannot exist (".invalid"),
// so every feed fails the way an unreachable server does.
#include <gtest/gtest.h>

#include "integration/harness.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {

constexpr const char* BACKUP_LINE = "desktop updater: candidate metadata failed; trying a backup";

size_t backup_lines(Session& session) {
    size_t count = 0;
    for (const auto& line : session.log_lines()) {
        if (line["event"] == "shell_error" && line["message"] == BACKUP_LINE) ++count;
    }
    return count;
}

TEST(ShellUpdateCheck, EveryFeedFailingLeavesOneLinePerFeedAndTheRejection) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    // The web UI checks silently once at start: four feeds, four lines.
    ASSERT_TRUE(eventually([&] { return backup_lines(session) >= 4; }, 60s)) << driver.output();

    const auto reply = driver.execute_async(
        INVOKE_SCRIPT, nlohmann::json::array({"desktop_update_check", nlohmann::json::object()}));
    ASSERT_TRUE(reply.is_object()) << driver.output();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply.value("error", ""), "could not check any download server for updates");
    EXPECT_EQ(backup_lines(session), 8u);
}

}  // namespace

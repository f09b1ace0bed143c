// The window hand-off in the real shell's set-up: a valid record puts the window back where it
// was, a stale one is logged as rejected and the window is presented as usual, and either way the
// file is gone afterwards. The tunnel hand-off commands through the real bridge.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "integration/harness.h"
#include "integration/webdriver.h"

using namespace halvoran::testing;

namespace {


// Builds the JSON text of a window hand-off. `created` is in Unix seconds, and `focused` is true
// in every record. With `at` set to (640, 120) the text ends in "x":640,"y":120; without it both
// become the bare word null, which is why the numbers are turned into strings first.
std::string window_record(long created, bool visible, bool minimized,
                          std::optional<std::pair<int, int>> at,
                          const std::string& version = "0.2.193") {
    // Doubled braces are fmt's escape for literal ones, and fmt prints a bool as true or false,
    // which is also valid JSON. `version` goes in unescaped, so it must not hold quotes or
    // backslashes.
    return fmt::format(
        R"({{"schema":"halvoran.desktop-update-window/v1","target_version":"{}","created_unix":{},"visible":{},"minimized":{},"focused":true,"x":{},"y":{}}})",
        version, created, visible, minimized, at ? std::to_string(at->first) : "null",
        at ? std::to_string(at->second) : "null");
}

// Creates the parent folders first, since the tests call this before a shell has run in the
// session.
void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the whole text is written out
    // before the caller goes on to start a shell or change the file's time.
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the log once, without waiting, and returns the first matching message. Callers therefore
// wait for other signs of start-up first; with no match the empty result makes their search fail.
std::string intent_line(Session& session) {
    for (const auto& line : session.log_lines()) {
        if (line.value("event", "") == "window_startup_intent_resolved")
            return line.value("message", "");
    }
    return "";
}

}  // namespace

TEST(PostUpdate, AValidWindowHandoffRestoresTheWindowWhereItWas) {
    Session session;
    const auto handoff = session.config_dir() / "desktop-update-window.json";
    // Five seconds old, so accepted; the stale test differs in its age of 1801 seconds.
    put_file(handoff,
               window_record(std::time(nullptr) - 5, true, false, std::make_pair(640, 120)));
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    ASSERT_TRUE(session.wait_for_log_line(
        "window_update_handoff_consumed",
        "post-update window intent=shown focused=true target=0.2.193 origin=update"));
    EXPECT_NE(intent_line(session).find("source=post_update requested=shown effective=shown"),
              std::string::npos)
        << intent_line(session);
    // Polled because a visible window may not have reached its place yet. Each try looks the
    // window up afresh, and no window, a second one or missing geometry counts as not there yet.
    EXPECT_TRUE(eventually(
        [&] {
            auto ids = session.visible_windows(TITLE);
            if (ids.size() != 1) return false;
            auto g = session.window_geometry(ids.front());
            return g && (*g)[0] == 640 && (*g)[1] == 120;
        },
        30s));
    EXPECT_FALSE(std::filesystem::exists(handoff));
    // Matches on part of the name, so a renamed or temporary copy left beside the record fails the
    // test too.
    for (const auto& entry : std::filesystem::directory_iterator(session.config_dir())) {
        EXPECT_EQ(entry.path().filename().string().find("desktop-update-window"), std::string::npos)
            << entry.path();
    }
}

TEST(PostUpdate, AStaleWindowHandoffIsRejectedAndTheWindowPresentedAsUsual) {
    Session session;
    const auto handoff = session.config_dir() / "desktop-update-window.json";
    // 1801 seconds is one second over half an hour. The position is still a valid one, so age is
    // what sets this record apart.
    put_file(handoff,
               window_record(std::time(nullptr) - 1801, true, false, std::make_pair(640, 120)));
    // A login-item start: the rejected hand-off outranks the background flag.
    auto shell = session.start_shell({"--halvoran-background"});
    ASSERT_TRUE(session.wait_for_log_event("window_update_handoff_rejected")) << shell.err();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_NE(
        intent_line(session).find("source=post_update_rejected requested=shown effective=shown"),
        std::string::npos)
        << intent_line(session);
    EXPECT_FALSE(std::filesystem::exists(handoff));
}

TEST(PostUpdate, TheTunnelHandoffIsReportedUntilCompleted) {
    Session session;
    // Written before the driver is made, so the record is already in place when the page first
    // asks for it.
    put_file(
        session.config_dir() / "desktop-update-handoff.json",
        fmt::format(
            R"({{"schema":"halvoran.desktop-update-handoff/v1","target_version":"0.2.193","created_unix":{}}})",
            std::time(nullptr)));
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error() << driver.output();
    auto status =
        driver.execute_async(INVOKE_SCRIPT, {"desktop_update_handoff", nlohmann::json::object()});
    EXPECT_EQ(status["value"],
              (nlohmann::json{{"recovering", true}, {"target_version", "0.2.193"}}))
        << status.dump();
    // An outcome the command does not know is refused by name, and the refusal must not use up the
    // hand-off: the valid completion below still has to succeed.
    auto wrong = driver.execute_async(
        INVOKE_SCRIPT, {"desktop_update_handoff_complete", {{"outcome", "Restored"}}});
    EXPECT_EQ(wrong["error"], "invalid desktop update handoff outcome") << wrong.dump();
    auto done = driver.execute_async(INVOKE_SCRIPT,
                                     {"desktop_update_handoff_complete", {{"outcome", "expired"}}});
    EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
    EXPECT_TRUE(session.wait_for_log_line("update_handoff_completed",
                                          "desktop update handoff completed outcome=expired"));
    EXPECT_FALSE(std::filesystem::exists(session.config_dir() / "desktop-update-handoff.json"));
    // Asked again in the same shell: once completed, the reply keeps both fields, with an empty
    // version rather than a missing one.
    status =
        driver.execute_async(INVOKE_SCRIPT, {"desktop_update_handoff", nlohmann::json::object()});
    EXPECT_EQ(status["value"], (nlohmann::json{{"recovering", false}, {"target_version", ""}}))
        << status.dump();
}

TEST(PostUpdate, AStalePartialDownloadIsPrunedAtStart) {
    Session session;
    const auto updates = session.cache_dir() / "updates";
    put_file(updates / "desktop-0.3.0-linux-x86_64-old.part", "partial");
    put_file(updates / "desktop-0.3.1-linux-x86_64-new.part", "partial");
    // Taken from the file clock itself, whose epoch need not be that of the system clock.
    const auto eight_days_ago =
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
    // Must follow the write, which would set the time back to now.
    std::filesystem::last_write_time(updates / "desktop-0.3.0-linux-x86_64-old.part",
                                     eight_days_ago);
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    EXPECT_TRUE(eventually(
        [&] { return !std::filesystem::exists(updates / "desktop-0.3.0-linux-x86_64-old.part"); },
        30s));
    // Checked only once the old file has gone, so pruning has demonstrably run and this fresh file
    // was spared by it.
    EXPECT_TRUE(std::filesystem::exists(updates / "desktop-0.3.1-linux-x86_64-new.part"));
}

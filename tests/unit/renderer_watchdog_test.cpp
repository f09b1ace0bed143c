// The renderer watchdog: each cycle's decision, the restart marker, and the recovery steps over
// the in-memory platform with the log, the clock and the outside effects captured.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/main_window.h"
#include "desktop/renderer_watchdog.h"
#include "desktop/tray.h"
#include "desktop/window_residency.h"
#include "services/handoff_files.h"
#include "unit/fake_platform.h"
#include "unit/test_support.h"

using namespace halvoran;
using desktop::RecoveryStage;
using desktop::WatchdogAction;
using desktop::WatchdogReading;
using halvoran::testing::FakeApplication;
using halvoran::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t T = 1'800'000'000;  // a plain "now"

const char* name_of(WatchdogAction action) {
    switch (action) {
        case WatchdogAction::nothing:
            return "nothing";
        case WatchdogAction::complete_recovery:
            return "complete";
        case WatchdogAction::probe:
            return "probe";
        case WatchdogAction::escalate:
            return "escalate";
    }
    return "?";
}

struct DecisionCase {
    const char* what;
    WatchdogReading reading;
    WatchdogAction expected;
};

WatchdogReading at(uint64_t now, uint64_t heartbeat, uint64_t probe = 0,
                   RecoveryStage stage = RecoveryStage::idle, uint64_t recovery = 0,
                   bool visible = true) {
    return WatchdogReading{now, heartbeat, probe, stage, recovery, visible};
}

TEST(WatchdogDecision, EveryRuleAndItsBoundaries) {
    using enum WatchdogAction;
    const auto reloaded = RecoveryStage::reloaded;
    const auto exhausted = RecoveryStage::exhausted;
    const std::vector<DecisionCase> cases = {
        {"heartbeat 19 s old", at(T, T - 19), nothing},
        {"heartbeat 20 s old, no probe yet", at(T, T - 20), probe},
        {"a heartbeat from the future is no age", at(T, T + 500), nothing},
        {"hidden window with a 10-minute-old heartbeat",
         at(T, T - 600, 0, RecoveryStage::idle, 0, false), nothing},
        {"hidden window, probe long unanswered",
         at(T, T - 600, T - 100, RecoveryStage::idle, 0, false), nothing},
        // A probe is answered by a sign of life at most 10 s after it.
        {"answered 3 s after the probe, probe 40 s old", at(T, T - 37, T - 40), nothing},
        {"answered exactly 10 s after the probe", at(T, T - 20, T - 30), nothing},
        {"answered probe 299 s old", at(T, T - 296, T - 299), nothing},
        {"answered probe 300 s old: asked again", at(T, T - 297, T - 300), probe},
        // Silence after a probe escalates from 10 s on.
        {"unanswered probe 9 s old", at(T, T - 29, T - 9), nothing},
        {"unanswered probe 10 s old", at(T, T - 30, T - 10), escalate},
        {"unanswered probe 11 s old", at(T, T - 31, T - 11), escalate},
        {"probe in the same second as the heartbeat counts as answered", at(T, T - 25, T - 25),
         nothing},
        // A sign of life after the probe that is too late to answer it answers nothing: once the
        // heartbeat is stale the probe escalates, without a new one.
        {"heartbeat 11 s after the probe, then silence", at(T, T - 20, T - 31), escalate},
        {"regular heartbeats long after an answered probe, then silence", at(T, T - 20, T - 200),
         escalate},
        // Completion of a recovery needs 60 s since the last recovery step.
        {"healthy, stage 1, 59 s after the reload", at(T, T - 2, 0, reloaded, T - 59), nothing},
        {"healthy, stage 1, 60 s after the reload", at(T, T - 2, 0, reloaded, T - 60),
         complete_recovery},
        {"healthy, stage 3, 60 s after the last step", at(T, T - 2, 0, exhausted, T - 60),
         complete_recovery},
        {"healthy and idle", at(T, T - 2, 0, RecoveryStage::idle, 0), nothing},
        {"stale but answered, stage 1, 60 s after the reload",
         at(T, T - 25, T - 26, reloaded, T - 60), complete_recovery},
        {"stale and answered, hidden, stage 1: still completes",
         at(T, T - 25, T - 26, reloaded, T - 61, false), complete_recovery},
        {"stale and unanswered, stage 1, long after the reload",
         at(T, T - 40, T - 12, reloaded, T - 300), escalate},
        {"stale, stage 3, no probe: probe", at(T, T - 40, 0, exhausted, T - 10), probe},
        // The wall clock before 1970 reads 0 everywhere: nothing is ever stale.
        {"clock before 1970", at(0, 0, 0), nothing},
        {"clock before 1970 with old values", at(0, 12345, 100), nothing},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(name_of(desktop::decide_watchdog_cycle(c.reading)), name_of(c.expected))
            << c.what;
    }
}

TEST(RestartMarker, ParsesOnlyADecimalNumberWithOptionalPlusAndSpaces) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    };
    const std::vector<Case> cases = {
        {"1800000000\n", 1800000000},
        {"  \t1800000000 \r\n", 1800000000},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"abc", std::nullopt},
        {"12 34", std::nullopt},
        {"0x10", std::nullopt},
        {"١٢", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::parse_restart_marker(c.text), c.value) << "'" << c.text << "'";
}

TEST(RestartMarker, FreshForFiveMinutesBackAndThirtySecondsAhead) {
    EXPECT_TRUE(desktop::restart_marker_is_fresh(T, T));
    EXPECT_TRUE(desktop::restart_marker_is_fresh(T - 300, T));
    EXPECT_FALSE(desktop::restart_marker_is_fresh(T - 301, T));
    EXPECT_TRUE(desktop::restart_marker_is_fresh(T + 30, T));
    EXPECT_FALSE(desktop::restart_marker_is_fresh(T + 31, T));
    EXPECT_FALSE(desktop::restart_marker_is_fresh(5, T));
    EXPECT_FALSE(desktop::restart_marker_is_fresh(UINT64_MAX, T));
}

struct LoggedLine {
    std::string level, event, message;
};

// The watchdog over the in-memory platform, its state reset, its effects captured.
class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
        platform::install_application(&app);
        platform::WindowConfig main;
        main.label = "main";
        main.title = "Halvoran";
        main.visible = false;
        desktop::register_main_window_config(main);
        desktop::tray_available_flag = false;
        reset_state();

        desktop::WatchdogEffects fx;
        fx.clock = [this] { return now; };
        fx.log = [this](std::string_view level, std::string_view event, std::string_view message) {
            lines.push_back({std::string(level), std::string(event), std::string(message)});
        };
        fx.log_dir = [this]() -> std::optional<fs::path> { return log_dir; };
        fx.write_window_handoff = [this](uint64_t secs) -> std::expected<void, std::string> {
            handoffs.push_back(secs);
            if (handoff_error) return std::unexpected(*handoff_error);
            if (real_handoffs) return desktop::write_recovery_window_handoff(secs);
            return {};
        };
        fx.spawn_relaunch_helper = [this]() -> std::expected<void, std::string> {
            helpers += 1;
            if (helper_error) return std::unexpected(*helper_error);
            return {};
        };
        fx.end_process_now = [this](int code) { ended_with.push_back(code); };
        desktop::set_watchdog_effects(fx);
    }

    void TearDown() override {
        desktop::set_watchdog_effects(desktop::default_watchdog_effects());
        platform::install_application(nullptr);
        reset_state();
    }

    static void reset_state() {
        desktop::last_heartbeat_unix = 0;
        desktop::last_probe_unix = 0;
        desktop::last_recovery_unix = 0;
        desktop::recovery_stage = 0;
        desktop::watchdog_reload_count = 0;
        desktop::watchdog_restart_count = 0;
    }

    std::shared_ptr<halvoran::testing::FakeWindow> show_main_window() {
        auto built = app.build(*desktop::main_window_config());
        auto window = app.window();
        window->visible = true;
        return window;
    }

    // One cycle at `seconds` after T.
    void cycle_at(uint64_t seconds) {
        now = T + seconds;
        desktop::run_watchdog_cycle();
    }

    void beat_at(uint64_t seconds) { desktop::last_heartbeat_unix = T + seconds; }

    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : lines) names.push_back(line.event);
        return names;
    }

    RecoveryStage stage() const { return desktop::current_recovery_stage(); }
    fs::path marker() const { return log_dir / "renderer-restart.marker"; }

    TempDir config_home;
    TempDir state;
    fs::path log_dir = state.path() / "logs";
    FakeApplication app;
    uint64_t now = T;
    std::vector<LoggedLine> lines;
    std::vector<uint64_t> handoffs;
    int helpers = 0;
    std::optional<std::string> handoff_error;
    bool real_handoffs = false;  // the hand-off is written to the configuration directory
    std::optional<std::string> helper_error;
    std::vector<int> ended_with;
};

TEST_F(Watchdog, AStalledPageIsProbedReloadedOnceThenTheShellRestartsOnce) {
    auto window = show_main_window();
    beat_at(0);
    cycle_at(19);
    EXPECT_TRUE(lines.empty());

    // Stale: the page is asked directly.
    cycle_at(20);
    EXPECT_EQ(desktop::last_probe_unix.load(), T + 20);
    EXPECT_EQ(window->scripts,
              std::vector<std::string>{std::string(desktop::RENDERER_PING_SCRIPT)});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].event, "renderer.liveness_probe");
    EXPECT_EQ(lines[0].message,
              "heartbeat stale for 20s while visible; asking the renderer directly");

    // No answer within 10 s: the one reload, of a fresh web process.
    cycle_at(25);
    EXPECT_EQ(lines.size(), 1u);
    cycle_at(30);
    EXPECT_EQ(stage(), RecoveryStage::reloaded);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"terminate", "reload"}));
    EXPECT_EQ(desktop::watchdog_reload_count.load(), 1u);
    EXPECT_EQ(desktop::last_probe_unix.load(), 0u);
    EXPECT_EQ(desktop::last_heartbeat_unix.load(), T + 30);
    EXPECT_EQ(desktop::last_recovery_unix.load(), T + 30);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, "warn");
    EXPECT_EQ(lines[1].event, "renderer.heartbeat_stale");
    EXPECT_EQ(lines[1].message,
              "renderer heartbeat stale for 30s while visible; performing the one bounded reload");

    // The reloaded page stays silent: a probe 20 s later, the restart 10 s after that.
    cycle_at(45);
    EXPECT_EQ(lines.size(), 2u);
    cycle_at(50);
    EXPECT_EQ(events().back(), "renderer.liveness_probe");
    cycle_at(60);
    EXPECT_EQ(stage(), RecoveryStage::restarted);
    EXPECT_EQ(halvoran::testing::read_text(marker()), std::to_string(T + 60) + "\n");
    EXPECT_EQ(handoffs, std::vector<uint64_t>{T + 60});
    EXPECT_EQ(helpers, 1);
    // The stuck page's process is ended, and waited for a while, before the shell exits: it
    // would spin on without it.
    EXPECT_EQ(app.steps, (std::vector<std::string>{"end web processes", "exit 2147483647"}));
    EXPECT_GT(app.web_process_end_bound.count(), 0);
    EXPECT_TRUE(ended_with.empty());
    EXPECT_EQ(events(),
              (std::vector<std::string>{"renderer.liveness_probe", "renderer.heartbeat_stale",
                                        "renderer.liveness_probe", "renderer.reload_unhealthy",
                                        "renderer.shell_restart"}));
    EXPECT_EQ(desktop::watchdog_reload_count.load(), 1u);
}

TEST_F(Watchdog, APageThatAnswersTheProbeIsLeftAloneEvenWhenItsTimerIsThrottled) {
    show_main_window();
    beat_at(0);
    cycle_at(20);  // probe
    beat_at(21);   // the probe's answer
    for (uint64_t s = 25; s <= 320; s += 5) cycle_at(s);
    // One probe, then nothing until the answered probe is 300 s old; then it is asked again.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"renderer.liveness_probe", "renderer.liveness_probe"}));
    EXPECT_EQ(desktop::last_probe_unix.load(), T + 320);
    EXPECT_EQ(stage(), RecoveryStage::idle);
}

TEST_F(Watchdog, AnAnsweredProbeNoLongerCountsOnceTheHeartbeatsAfterItStop) {
    auto window = show_main_window();
    beat_at(0);
    cycle_at(20);  // probe
    beat_at(21);   // its answer
    // Regular heartbeats for a while, then silence: once the last one is 20 s old, the probe
    // lies more than 10 s before it and answers nothing; the reload follows without a new probe.
    for (uint64_t s = 25; s <= 60; s += 5) {
        beat_at(s);
        cycle_at(s);
    }
    cycle_at(75);
    EXPECT_EQ(events(), std::vector<std::string>{"renderer.liveness_probe"});
    cycle_at(80);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"renderer.liveness_probe", "renderer.heartbeat_stale"}));
    EXPECT_EQ(stage(), RecoveryStage::reloaded);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"terminate", "reload"}));
    EXPECT_EQ(window->scripts.size(), 1u);
}

TEST_F(Watchdog, AHiddenOrMissingWindowIsNeverJudged) {
    beat_at(0);
    cycle_at(600);  // no main window at all
    auto window = show_main_window();
    window->visible = false;
    cycle_at(605);
    desktop::last_probe_unix = T + 100;  // even with an old probe out
    cycle_at(610);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(window->requests.empty());
    EXPECT_EQ(stage(), RecoveryStage::idle);
}

TEST_F(Watchdog, AVisibleWindowWithoutAWebViewIsNeverProbedOrRecovered) {
    // No page ever beats in a build without a web view; supervising it would restart the shell.
    auto window = show_main_window();
    window->web_view = false;
    beat_at(0);
    for (uint64_t s = 5; s <= 120; s += 5) cycle_at(s);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(window->scripts.empty());
    EXPECT_TRUE(window->requests.empty());
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_EQ(stage(), RecoveryStage::idle);
}

TEST_F(Watchdog, OutOfBudgetIsLoggedOnceAndAHealthyMinuteRenewsTheBudget) {
    auto window = show_main_window();
    desktop::recovery_stage = 2;
    desktop::last_recovery_unix = T;
    desktop::write_restart_marker(T);
    beat_at(0);
    cycle_at(20);
    cycle_at(30);
    EXPECT_EQ(stage(), RecoveryStage::exhausted);
    cycle_at(35);
    cycle_at(40);
    cycle_at(45);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"renderer.liveness_probe", "renderer.recovery_exhausted"}));
    EXPECT_EQ(lines[1].level, "error");
    EXPECT_EQ(helpers, 0);
    EXPECT_TRUE(app.exit_codes.empty());

    // The renderer comes back: 60 s after the last step the stage is idle and the marker gone.
    beat_at(50);
    cycle_at(55);
    EXPECT_EQ(stage(), RecoveryStage::exhausted);
    beat_at(88);
    cycle_at(90);
    EXPECT_EQ(stage(), RecoveryStage::idle);
    EXPECT_EQ(desktop::last_recovery_unix.load(), 0u);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(events().back(), "renderer.recovery_completed");

    // A later stall gets a new reload, at once: the earlier stall's probe lies long before the
    // last heartbeat and answers nothing. The deletion of a missing marker logged nothing.
    lines.clear();
    cycle_at(110);
    EXPECT_EQ(events(), std::vector<std::string>{"renderer.heartbeat_stale"});
    EXPECT_EQ(stage(), RecoveryStage::reloaded);
}

TEST_F(Watchdog, RestartFailuresStopTheRecoveryWithoutEndingTheShell) {
    auto window = show_main_window();
    // The marker cannot be written: its directory's place is taken by a file.
    halvoran::testing::write_text(log_dir, "not a directory");
    desktop::recovery_stage = 1;
    desktop::last_probe_unix = T + 5;
    beat_at(0);
    cycle_at(40);
    EXPECT_EQ(stage(), RecoveryStage::exhausted);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer.reload_unhealthy",
                                                  "renderer.restart_marker_write_failed"}));
    EXPECT_EQ(lines[1].level, "error");
    EXPECT_TRUE(handoffs.empty());
    EXPECT_EQ(helpers, 0);
    EXPECT_TRUE(app.exit_codes.empty());

    // The helper cannot start: the marker goes, so the next start has a full budget. A hand-off
    // that cannot be written is only a warning.
    fs::remove(log_dir);
    lines.clear();
    desktop::recovery_stage = 1;
    desktop::last_probe_unix = T + 100;
    desktop::last_heartbeat_unix = T + 50;
    handoff_error = "disk full";
    helper_error = "no such executable";
    cycle_at(200);
    EXPECT_EQ(stage(), RecoveryStage::exhausted);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer.reload_unhealthy",
                                                  "renderer.restart_window_handoff_failed",
                                                  "renderer.relaunch_helper_spawn_failed"}));
    EXPECT_EQ(lines[1].message, "disk full");
    EXPECT_EQ(lines[2].message, "no such executable");
    EXPECT_FALSE(fs::exists(marker()));
    // The shell stays, and so does its page.
    EXPECT_TRUE(app.steps.empty());

    // Without an application to ask, the process ends at once with the restart code.
    lines.clear();
    helper_error.reset();
    handoff_error.reset();
    desktop::recovery_stage = 1;
    platform::install_application(nullptr);
    desktop::recover_ended_renderer("crashed");
    EXPECT_EQ(ended_with, std::vector<int>{2147483647});
}

// A restart that does not happen must not leave its window hand-off behind: the next start
// within the hand-off's lifetime would take it and present itself as a recovery.
TEST_F(Watchdog, AHelperThatCannotStartTakesItsWindowHandOffBack) {
    const auto handoff = config_home.path() / "com.halvoran.desktop" / "desktop-update-window.json";
    auto window = show_main_window();
    real_handoffs = true;
    const auto restart_at = [&](uint64_t seconds) {
        desktop::recovery_stage = 1;
        desktop::last_probe_unix = T + seconds - 10;
        desktop::last_heartbeat_unix = T + seconds - 50;
        cycle_at(seconds);
    };

    helper_error = "no such executable";
    restart_at(100);
    EXPECT_EQ(events().back(), "renderer.relaunch_helper_spawn_failed");
    EXPECT_EQ(handoffs, std::vector<uint64_t>{T + 100});
    EXPECT_FALSE(fs::exists(handoff));
    EXPECT_FALSE(fs::exists(marker()));

    // A hand-off this restart did not write (its own write failed) is not the watchdog's to
    // remove.
    ASSERT_TRUE(core::write_window_handoff(handoff, HALVORAN_VERSION_TEXT, T, {}, std::nullopt));
    const auto foreign = halvoran::testing::read_text(handoff);
    handoff_error = "disk full";
    restart_at(200);
    EXPECT_EQ(events().back(), "renderer.relaunch_helper_spawn_failed");
    EXPECT_EQ(halvoran::testing::read_text(handoff), foreign);

    // The helper starts: the hand-off stays for the restarted shell.
    fs::remove(handoff);
    handoff_error.reset();
    helper_error.reset();
    restart_at(300);
    EXPECT_EQ(events().back(), "renderer.shell_restart");
    const auto record = core::parse_window_handoff(halvoran::testing::read_text(handoff));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->origin, "recovery");
    EXPECT_EQ(app.exit_codes, std::vector<int>{2147483647});
}

TEST_F(Watchdog, AReloadWithoutAMainWindowIsLoggedAndTheStageStays) {
    auto window = show_main_window();
    beat_at(0);
    desktop::last_probe_unix = T + 10;
    // The window goes between the query and the request.
    app.built.clear();
    desktop::recover_ended_renderer("crashed");
    EXPECT_EQ(stage(), RecoveryStage::reloaded);
    EXPECT_EQ(events(), (std::vector<std::string>{"renderer.web_process_terminated",
                                                  "renderer.reload_failed"}));
    EXPECT_EQ(desktop::watchdog_reload_count.load(), 0u);
}

TEST_F(Watchdog, AnEndedWebProcessIsRecoveredAtOnceByTheSameSteps) {
    auto window = show_main_window();
    window->visible = false;  // even hidden: the page drives the tray and the sign-in flow
    now = T + 3;
    beat_at(2);
    desktop::recover_ended_renderer("crashed");
    EXPECT_EQ(stage(), RecoveryStage::reloaded);
    EXPECT_EQ(window->requests, (std::vector<std::string>{"terminate", "reload"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warn");
    EXPECT_EQ(lines[0].event, "renderer.web_process_terminated");
    EXPECT_EQ(lines[0].message,
              "renderer web process ended (crashed); recovering without waiting for the heartbeat");

    // A second end soon after the reload restarts the shell; one in the restarted shell spends
    // the budget.
    desktop::recover_ended_renderer("crashed");
    EXPECT_EQ(app.exit_codes, std::vector<int>{2147483647});
    desktop::recover_ended_renderer("exceeded_memory_limit");
    EXPECT_EQ(stage(), RecoveryStage::exhausted);
    lines.clear();
    desktop::recover_ended_renderer("crashed");
    EXPECT_EQ(events(), std::vector<std::string>{"renderer.web_process_terminated"});
    EXPECT_EQ(helpers, 1);
}

TEST_F(Watchdog, PresentingAPageWithoutItsProcessReloadsIt) {
    auto window = show_main_window();
    desktop::revive_ended_page(*window);
    EXPECT_TRUE(window->requests.empty());
    window->process_ended = true;
    now = T + 500;
    desktop::revive_ended_page(*window);
    EXPECT_EQ(window->requests, std::vector<std::string>{"reload"});
    EXPECT_EQ(events(), std::vector<std::string>{"renderer.reload_on_present"});
    EXPECT_NE(desktop::last_heartbeat_unix.load(), 0u);
}

TEST_F(Watchdog, TheCloseButtonOfAPageWithoutItsProcessClosesWithoutTheExplanation) {
    auto window = show_main_window();
    desktop::set_main_window_close_hook(desktop::on_main_window_close_requested);
    // The first close of a living page goes to the page for its explanation.
    EXPECT_TRUE(window->close_hook());
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "window-close-requested");
    EXPECT_TRUE(app.exit_codes.empty());

    // A page without its process would never answer: without a tray the shell ends.
    window->process_ended = true;
    EXPECT_TRUE(window->close_hook());
    EXPECT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});

    // With a tray the window hides, and the explanation is still owed.
    desktop::tray_available_flag = true;
    EXPECT_TRUE(window->close_hook());
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(desktop::read_window_residency().requires_notice);
    desktop::tray_available_flag = false;
}

TEST_F(Watchdog, TheCloseButtonOfAWindowWithoutAWebViewClosesWithoutTheExplanation) {
    auto window = show_main_window();
    window->web_view = false;
    desktop::set_main_window_close_hook(desktop::on_main_window_close_requested);
    // No page could ever show the explanation: with a tray the window hides at once, without
    // one the shell ends.
    desktop::tray_available_flag = true;
    EXPECT_TRUE(window->close_hook());
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(app.events.empty());
    desktop::tray_available_flag = false;
    window->visible = true;
    EXPECT_TRUE(window->close_hook());
    EXPECT_TRUE(app.events.empty());
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST_F(Watchdog, AFreshMarkerAtStartHoldsTheBudgetAndAStaleOneIsDeleted) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no marker file
        bool fresh;
    };
    const std::vector<Case> cases = {
        {"300 s old", std::to_string(T - 300) + "\n", true},
        {"301 s old", std::to_string(T - 301) + "\n", false},
        {"30 s ahead", std::to_string(T + 30), true},
        {"31 s ahead", std::to_string(T + 31), false},
        {"spaces and a line feed around it", "  " + std::to_string(T - 3) + " \n", true},
        {"a plus sign before 5", "+5", false},
        {"a minus sign before 5", "-5", false},
        {"three letters", "abc", false},
        {"empty", "", false},
        {"far too long", std::string(5000, '1'), false},
        {"no marker", std::nullopt, false},
    };
    for (const auto& c : cases) {
        reset_state();
        lines.clear();
        fs::remove_all(log_dir);
        fs::create_directories(log_dir);
        if (c.content) halvoran::testing::write_text(marker(), *c.content);
        now = T;
        desktop::evaluate_restart_marker();
        if (c.fresh) {
            EXPECT_EQ(stage(), RecoveryStage::restarted) << c.what;
            EXPECT_EQ(desktop::watchdog_restart_count.load(), 1u) << c.what;
            EXPECT_EQ(desktop::last_recovery_unix.load(), T) << c.what;
            EXPECT_TRUE(fs::exists(marker())) << c.what;
            EXPECT_EQ(events(), std::vector<std::string>{"renderer.restart_recovered"}) << c.what;
        } else {
            EXPECT_EQ(stage(), RecoveryStage::idle) << c.what;
            EXPECT_EQ(desktop::watchdog_restart_count.load(), 0u) << c.what;
            EXPECT_FALSE(fs::exists(marker())) << c.what;
            EXPECT_TRUE(lines.empty()) << c.what;
        }
    }

    // Something that is not a file at the marker's place is no marker, and is removed.
    reset_state();
    ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
    desktop::evaluate_restart_marker();
    EXPECT_EQ(stage(), RecoveryStage::idle);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
}

TEST_F(Watchdog, TheMarkerIsWrittenIntoAMissingDirectoryAndClearedQuietly) {
    ASSERT_TRUE(desktop::write_restart_marker(42));
    EXPECT_EQ(halvoran::testing::read_text(marker()), "42\n");
    desktop::clear_restart_marker();
    desktop::clear_restart_marker();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(lines.empty());

    // A marker that cannot be removed is logged.
    fs::create_directories(marker() / "inside");
    desktop::clear_restart_marker();
    EXPECT_EQ(events(), std::vector<std::string>{"renderer.restart_marker_clear_failed"});

    desktop::WatchdogEffects fx = desktop::default_watchdog_effects();
    fx.log_dir = [] { return std::optional<fs::path>(); };
    desktop::set_watchdog_effects(fx);
    EXPECT_FALSE(desktop::restart_marker_path());
    EXPECT_FALSE(desktop::write_restart_marker(1));
}

}  // namespace

namespace {

// The restart's window hand-off is the update's record with the origin "recovery": the restarted
// shell shows the window as it was.
TEST_F(Watchdog, TheRecoveryHandOffRecordsTheWindowAsItIs) {
    auto window = show_main_window();
    window->position = platform::PhysicalPosition{120, -40};
    ASSERT_TRUE(desktop::write_recovery_window_handoff(T));
    const auto path = config_home.path() / "com.halvoran.desktop" / "desktop-update-window.json";
    const auto record = core::parse_window_handoff(halvoran::testing::read_text(path));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->origin, "recovery");
    EXPECT_EQ(record->target_version, HALVORAN_VERSION_TEXT);
    EXPECT_EQ(record->created_unix, T);
    EXPECT_TRUE(record->visible);
    EXPECT_FALSE(record->minimized);
    EXPECT_EQ(record->x, 120);
    EXPECT_EQ(record->y, -40);
    EXPECT_TRUE(core::window_handoff_is_valid(*record, HALVORAN_VERSION_TEXT, T + 5));

    // A minimised window is recorded without a position.
    window->minimized = true;
    ASSERT_TRUE(desktop::write_recovery_window_handoff(T + 1));
    const auto minimised = core::parse_window_handoff(halvoran::testing::read_text(path));
    ASSERT_TRUE(minimised);
    EXPECT_TRUE(minimised->minimized);
    EXPECT_FALSE(minimised->x);
    EXPECT_FALSE(minimised->y);
}

}  // namespace

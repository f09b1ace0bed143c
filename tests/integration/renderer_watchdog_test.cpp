// Renderer supervision in the real shell: the web UI's milestones, a page whose web process is
// killed, a page that stops its heartbeat but answers the probe, a page stuck in a loop that is
// reloaded once and then restarted once through the relaunch helper.
#include <gtest/gtest.h>

#include <iostream>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"
#include "integration/webdriver.h"

#include <fmt/format.h>

using namespace halvoran::testing;
namespace fs = std::filesystem;

namespace {


struct ProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};

std::vector<ProcEntry> processes() {
    std::vector<ProcEntry> list;
    DIR* dir = ::opendir("/proc");
    if (!dir) return list;
    while (auto* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_text(fs::path("/proc") / name / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        ProcEntry process;
        process.pid = std::stoi(name);
        process.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        rest >> state >> process.parent;
        list.push_back(process);
    }
    ::closedir(dir);
    return list;
}

// The web processes that a shell started (their name is cut to 15 characters).
std::vector<pid_t> web_processes_of(pid_t shell) {
    std::vector<pid_t> pids;
    for (const auto& process : processes()) {
        if (process.parent == shell && process.name == "WebKitWebProces")
            pids.push_back(process.pid);
    }
    return pids;
}

// Whether the process is there and has not ended (a zombie has ended: it only waits to be
// collected).
bool still_running(pid_t pid) {
    const auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<pid_t> only_web_process(pid_t shell) {
    std::optional<pid_t> found;
    eventually([&] {
        auto pids = web_processes_of(shell);
        if (pids.size() != 1) return false;
        found = pids.front();
        return true;
    });
    return found;
}

int count_events(Session& session, const std::string& event) {
    int count = 0;
    for (const auto& line : session.log_lines()) {
        if (line.value("event", "") == event) ++count;
    }
    return count;
}

bool events_reach(Session& session, const std::string& event, int count,
                  std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return count_events(session, event) >= count; }, timeout);
}

std::string log_dump(Session& session) {
    std::string text;
    for (const auto& line : session.log_lines()) text += line.dump() + "\n";
    return text;
}

}  // namespace

// The web UI reports its start-up milestones with their times on every page load.
TEST(RendererSupervision, AKilledWebProcessBringsTheHomeViewBackAtOnce) {
    Session session;
    auto shell = session.start_shell();
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 1)) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_bootstrap_painted"), 1);
    for (const auto& line : session.log_lines()) {
        const auto event = line.value("event", "");
        if (event == "renderer_bootstrap_painted" || event == "renderer_first_status_rendered") {
            EXPECT_TRUE(line["message"].get<std::string>().starts_with("elapsed_ms="))
                << line.dump();
        }
    }

    auto web = only_web_process(shell.pid());
    ASSERT_TRUE(web) << "no web process under the shell";
    ASSERT_EQ(::kill(*web, SIGKILL), 0);

    // Logged and reloaded without waiting for the heartbeat to go stale: a fresh web process and
    // the home view drawn again within a few seconds.
    ASSERT_TRUE(events_reach(session, "renderer_web_process_terminated", 1, 20s))
        << log_dump(session);
    EXPECT_TRUE(events_reach(session, "renderer_first_status_rendered", 2, 20s))
        << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_bootstrap_painted"), 2);
    EXPECT_EQ(count_events(session, "renderer_heartbeat_stale"), 0);
    auto fresh = only_web_process(shell.pid());
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *web);
    EXPECT_TRUE(shell.running());
}

namespace {

constexpr const char* STOP_EVERY_INTERVAL = R"JS(
    const last = setTimeout(() => {}, 0);
    for (let id = 0; id <= last + 1000; id += 1) clearInterval(id);
    return null;
)JS";

constexpr const char* HANG_THE_PAGE = R"JS(
    setTimeout(() => { for (;;) {} }, 50);
    return null;
)JS";

constexpr const char* READ_DIAGNOSTICS = R"JS(
    const done = arguments[0];
    window.__HALVORAN_IPC__.invoke("get_shell_diagnostics", {}).then(
      (record) => done(record), (e) => done({ error: String(e) }));
)JS";

}  // namespace

// A shell started by the watchdog's restart (a fresh marker) has no budget left: a killed web
// process then stays down, and the user can still bring the page back and close the window.
TEST(RendererSupervision, WithTheBudgetSpentASecondStartRevivesThePageAndTheWindowStillCloses) {
    Session session;
    fs::create_directories(session.log_dir());
    fs::permissions(session.log_dir().parent_path(), fs::perms::owner_all);
    fs::permissions(session.log_dir(), fs::perms::owner_all);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream(session.log_dir() / "renderer-restart.marker") << now << "\n";

    const AttachTo inspector{free_loopback_port()};
    session.set_env("WEBKIT_INSPECTOR_SERVER",
                    fmt::format("127.0.0.1:{}", inspector.inspector_port));
    auto shell = session.start_shell();
    session.unset_env("WEBKIT_INSPECTOR_SERVER");
    ASSERT_TRUE(session.wait_for_window(TITLE)) << shell.err();
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 1)) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_restart_recovered"), 1);

    auto web = only_web_process(shell.pid());
    ASSERT_TRUE(web);
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    ASSERT_TRUE(events_reach(session, "renderer_recovery_exhausted", 1, 20s)) << log_dump(session);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(count_events(session, "renderer_bootstrap_painted"), 1);

    // A second start presents the window, and the page with it.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_TRUE(events_reach(session, "renderer_first_status_rendered", 2, 20s))
        << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_reload_on_present"), 1);
    {
        WebDriver driver(session, inspector);
        ASSERT_TRUE(driver.ok()) << driver.error();
        const auto diagnostics = driver.execute_async(READ_DIAGNOSTICS);
        EXPECT_EQ(diagnostics.value("watchdog_restarts", -1), 1) << diagnostics.dump();
        EXPECT_EQ(diagnostics.value("watchdog_exhausted", false), true) << diagnostics.dump();
        EXPECT_EQ(diagnostics.value("watchdog_reloads", -1), 0) << diagnostics.dump();
    }

    // Killed again, the page cannot explain the first close: the close button still works
    // (without a tray it ends the shell).
    web = only_web_process(shell.pid());
    ASSERT_TRUE(web);
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    ASSERT_TRUE(events_reach(session, "renderer_web_process_terminated", 2, 20s))
        << log_dump(session);
    auto ids = session.visible_windows(TITLE);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(session.request_close(ids.front()));
    const auto result = shell.wait(30s);
    EXPECT_EQ(result.code, 0) << log_dump(session);
    EXPECT_EQ(count_events(session, "window_closed_without_tray"), 1);
}

// The heartbeat timer stops (as a throttled page's may) but the page answers the probe: it is
// never reloaded.
TEST(RendererSupervision, APageThatStopsItsHeartbeatButAnswersTheProbeIsLeftAlone) {
    Session session;
    WebDriver driver(session);
    ASSERT_TRUE(driver.ok()) << driver.error();
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 1)) << log_dump(session);
    driver.execute(STOP_EVERY_INTERVAL);

    ASSERT_TRUE(events_reach(session, "renderer_liveness_probe", 1, 40s)) << log_dump(session);
    // Well past the probe's 10 s: no reload, one probe, and the page still answers.
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(count_events(session, "renderer_liveness_probe"), 1) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_heartbeat_stale"), 0) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_bootstrap_painted"), 1);
    const auto diagnostics = driver.execute_async(READ_DIAGNOSTICS);
    EXPECT_EQ(diagnostics.value("watchdog_reloads", -1), 0) << diagnostics.dump();
    EXPECT_GE(diagnostics.value("heartbeat_age_seconds", 0), 20) << diagnostics.dump();
}

// A page stuck in a loop is reloaded once (through a fresh web process: the stuck one would
// never run a reload), and when it is stuck again the shell restarts once through the helper.
TEST(RendererSupervision, AStuckPageIsReloadedOnceThenTheShellRestartsOnce) {
    Session session;
    // The test starts the shell itself, to see its exit status, and lets WebDriver attach to it;
    // the restarted shell inherits the same inspector address.
    const AttachTo inspector{free_loopback_port()};
    session.set_env("WEBKIT_INSPECTOR_SERVER",
                    fmt::format("127.0.0.1:{}", inspector.inspector_port));
    auto shell = session.start_shell();
    session.unset_env("WEBKIT_INSPECTOR_SERVER");
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 1)) << shell.err();
    {
        WebDriver driver(session, inspector);
        ASSERT_TRUE(driver.ok()) << driver.error();
        driver.execute(HANG_THE_PAGE);
    }
    ASSERT_TRUE(events_reach(session, "renderer_heartbeat_stale", 1, 50s)) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_liveness_probe"), 1);
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 2, 30s))
        << log_dump(session);
    {
        WebDriver driver(session, inspector);
        ASSERT_TRUE(driver.ok()) << driver.error();
        const auto diagnostics = driver.execute_async(READ_DIAGNOSTICS);
        EXPECT_EQ(diagnostics.value("watchdog_reloads", -1), 1) << diagnostics.dump();
        EXPECT_EQ(diagnostics.value("watchdog_restarts", -1), 0) << diagnostics.dump();
        EXPECT_EQ(diagnostics.value("watchdog_exhausted", true), false) << diagnostics.dump();
        EXPECT_LE(diagnostics.value("heartbeat_age_seconds", 99), 10) << diagnostics.dump();
        // Stuck again: one more probe, then the restart.
        driver.execute(HANG_THE_PAGE);
    }
    // The web process that the page keeps spinning now.
    const auto stuck = web_processes_of(shell.pid());
    ASSERT_FALSE(stuck.empty());
    ASSERT_TRUE(events_reach(session, "renderer_shell_restart", 1, 50s)) << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_reload_unhealthy"), 1);
    EXPECT_EQ(count_events(session, "renderer_heartbeat_stale"), 1);
    EXPECT_EQ(count_events(session, "renderer_liveness_probe"), 2);
    const auto ended = shell.wait(30s);
    EXPECT_EQ(ended.code, 255) << "2147483647 as a POSIX parent sees it";
    // The old shell took its stuck web process with it: left behind, that one would spin on
    // without its shell until WebKit's own timeout aborted it.
    for (const auto pid : stuck) EXPECT_FALSE(still_running(pid)) << "web process " << pid;
    // One left behind ends with WebKit's abort, which the last check looks for: it has ended by
    // then.
    EXPECT_TRUE(eventually([&] {
        return std::none_of(stuck.begin(), stuck.end(),
                            [](pid_t pid) { return still_running(pid); });
    }));

    // The helper's fresh shell: a first start that takes the window hand-off the old one wrote
    // (the window was shown; a recovery, not an update), finds the marker and begins in stage 2.
    // The hand-off is read from the fresh shell's log: the file itself is gone once it is taken,
    // which a busy machine can make happen before the test looks.
    ASSERT_TRUE(session.wait_for_log_line("window_update_handoff_consumed", "origin=recovery"))
        << log_dump(session);
    EXPECT_TRUE(session.wait_for_log_line("window_update_handoff_consumed", "intent=shown"))
        << log_dump(session);
    ASSERT_TRUE(events_reach(session, "renderer_restart_recovered", 1, 20s)) << log_dump(session);
    EXPECT_EQ(count_events(session, "shell_start"), 2);
    EXPECT_TRUE(session.wait_for_window(TITLE));
    EXPECT_TRUE(events_reach(session, "renderer_first_status_rendered", 3));
    // The fresh shell opens the inspector on the same address. An instrumented old shell can
    // still be ending (its leak check) when the helper stops waiting for it and starts the
    // fresh one, which then finds the address taken and has no inspector: the page's own
    // counters cannot be read then, and the log above has said what they would.
    if (shell.err().find("Failed to start remote inspector server") == std::string::npos) {
        WebDriver driver(session, inspector);
        ASSERT_TRUE(driver.ok()) << driver.error();
        const auto diagnostics = driver.execute_async(READ_DIAGNOSTICS);
        EXPECT_EQ(diagnostics.value("watchdog_reloads", -1), 0) << diagnostics.dump();
        EXPECT_EQ(diagnostics.value("watchdog_restarts", -1), 1) << diagnostics.dump();
    } else {
        std::cout << "the fresh shell found the inspector address still taken by the old one: "
                     "its counters are not read\n";
    }
    // It holds the session: a further start hands over to it.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}).code, 0);
    EXPECT_EQ(count_events(session, "shell_start"), 2);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}).code, 0);
    // Both shells and every web process of theirs wrote here; WebKit's abort of a web process
    // that outlived its shell would be among it.
    EXPECT_EQ(shell.err().find("didn't exit as expected"), std::string::npos) << shell.err();
}

// The watchdog's restart when the shell's file can no longer be started (its mode changed under
// it): the helper cannot start, so the shell goes on as the session's shell, page and all.
TEST(RendererSupervision, ARestartWhoseHelperCannotStartKeepsTheShell) {
    Session session;
    const auto install = session.root() / "install";
    fs::create_directories(install);
    const auto copy = install / "halvoran-desktop";
    fs::copy_file(HALVORAN_SHELL_PATH, copy);
    fs::copy_file(HALVORAN_STANDIN_PATH, install / "halvoran");
    auto shell = session.start(copy.string(), {});
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 1)) << shell.err();
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);

    // A killed web process is reloaded at once; killed again soon after, the shell restarts.
    auto web = only_web_process(shell.pid());
    ASSERT_TRUE(web);
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    ASSERT_TRUE(events_reach(session, "renderer_first_status_rendered", 2)) << log_dump(session);
    web = only_web_process(shell.pid());
    ASSERT_TRUE(web);
    ASSERT_EQ(::kill(*web, SIGKILL), 0);
    ASSERT_TRUE(
        session.wait_for_log_line("renderer_relaunch_helper_spawn_failed", "Permission denied"))
        << log_dump(session);
    EXPECT_EQ(count_events(session, "renderer_shell_restart"), 0);
    EXPECT_FALSE(fs::exists(session.log_dir() / "renderer-restart.marker"));

    // Still the session's shell: a further start hands over to it (a start that found no shell
    // would become one and not end), and the presentation brings the page back.
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {}, 10s).code, 0);
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(count_events(session, "shell_start"), 1);
    EXPECT_TRUE(events_reach(session, "renderer_first_status_rendered", 3)) << log_dump(session);
    EXPECT_EQ(session.run(HALVORAN_SHELL_PATH, {"--halvoran-maintenance-exit"}).code, 0);
    EXPECT_EQ(shell.wait(30s).code, 0);
}

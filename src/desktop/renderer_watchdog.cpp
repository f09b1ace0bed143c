/*
 * Watches the page's signs of life and recovers it in bounded steps: one reload, one restart of
 * the shell, then no more. A detached thread periodically runs run_watchdog_cycle, which copies
 * the shared atomics into a WatchdogReading, lets decide_watchdog_cycle choose and carries out the
 * choice; an ended web process wakes the thread and goes straight to escalate. Work on the window
 * is posted to the main thread. A marker file carries the spent restart into the next process, so
 * start_renderer_supervision evaluates it before the thread starts.
 */
#include "desktop/renderer_watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/decimal.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "core/shell_log.h"
#include "desktop/main_window.h"
#include "desktop/relaunch_helper.h"
#include "platform/application.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "services/handoff_files.h"

namespace halvoran::desktop {
namespace {

// Stops at 0, because unsigned subtraction would wrap when the wall clock steps back: since(100,
// 130) is 0, not an enormous age that would look like a dead page.
uint64_t since(uint64_t later, uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
}

bool is_trimmed_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::mutex g_effects_mutex;
// Callers hold g_effects_mutex. The object is never deleted, so the detached probe thread can
// still use it while static destructors run at exit.
WatchdogEffects& effects_slot() {
    static auto* effects = new WatchdogEffects(default_watchdog_effects());
    return *effects;
}

// Hands out a copy, so the hooks run with the mutex free: a slow hook blocks nobody, and one that
// comes back here does not deadlock.
WatchdogEffects effects() {
    std::lock_guard lock(g_effects_mutex);
    return effects_slot();
}

// How long the probe thread waits for the event loop to answer a window query; a loop that
// does not answer in time counts as a failed query.
constexpr auto WINDOW_QUERY_WAIT = std::chrono::seconds(5);

// Whether the main window is visible; none when there is no main window, or no page in it to
// supervise (a build without a web view). Windows are asked on the main thread only.
std::optional<bool> query_main_window() {
    auto ask = []() -> std::optional<bool> {
        auto window = find_main_window();
        if (!window || !window->has_web_view()) return std::nullopt;
        return window->is_visible();
    };
    // On the main thread, waiting for a posted task would block the very loop that has to run it.
    if (platform::on_main_thread()) return ask();
    // Shared with the task because the wait below can give up first; a late answer then still has
    // a live promise to go to.
    auto answer = std::make_shared<std::promise<std::optional<bool>>>();
    auto future = answer->get_future();
    platform::post_to_main([answer, ask] { answer->set_value(ask()); });
    // A timeout reads as hidden, not as "no window": the cycle goes on and may complete a
    // recovery, but it neither probes nor escalates.
    if (future.wait_for(WINDOW_QUERY_WAIT) != std::future_status::ready) return false;
    return future.get();
}

enum class Cause { stale, ended };

// How long the restart waits for the web processes it ended to be gone; an ended process is
// usually gone within milliseconds.
constexpr auto WEB_PROCESS_END_WAIT = std::chrono::seconds(2);

void request_reload(const WatchdogEffects& fx) {
    // The log hook is copied into the task, since `fx` belongs to a caller that may have returned
    // before the task runs.
    platform::post_to_main([log = fx.log] {
        auto window = find_main_window();
        if (!window) {
            log("error", "renderer.reload_failed", "the main window is unavailable");
            return;
        }
        // A page stuck in a script loop never runs a reload; a fresh process always does.
        window->terminate_web_process();
        window->reload();
        watchdog_reload_count.fetch_add(1);
    });
}

void discard_recovery_window_handoff(const WatchdogEffects& fx) {
    auto path = core::window_handoff_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        fx.log("warn", "renderer.restart_window_handoff_failed",
               fmt::format("cannot remove the recovery window hand-off: {}", ec.message()));
    }
}

// Runs when the reload did not help. The marker must be on disk before the helper starts, because
// the fresh shell learns from it that the one restart is spent; without it a page that stays dead
// could restart the shell over and over. A marker that cannot be written therefore ends the
// recovery as exhausted, with this shell left running.
void restart_shell(const WatchdogEffects& fx, uint64_t now) {
    set_recovery_stage(RecoveryStage::restarted);
    last_recovery_unix.store(now);
    last_heartbeat_unix.store(now);
    fx.log("warn", "renderer.reload_unhealthy",
           "renderer did not recover after reload; restarting the Desktop shell once");

    if (auto written = write_restart_marker(now); !written) {
        set_recovery_stage(RecoveryStage::exhausted);
        fx.log("error", "renderer.restart_marker_write_failed", written.error());
        return;
    }
    // Captured while this shell still has its window. A failure is only logged, and the restart
    // goes on without the record.
    const auto handoff = fx.write_window_handoff(now);
    if (!handoff) fx.log("warn", "renderer.restart_window_handoff_failed", handoff.error());
    if (auto spawned = fx.spawn_relaunch_helper(); !spawned) {
        set_recovery_stage(RecoveryStage::exhausted);
        // A next start that found this marker still fresh would begin in the restarted stage,
        // although no restart took place.
        clear_restart_marker();
        // No restart follows: left in place, the hand-off would make the next start within its
        // lifetime present itself as a recovery. Only a hand-off written just now is ours.
        if (handoff) discard_recovery_window_handoff(fx);
        fx.log("error", "renderer.relaunch_helper_spawn_failed", spawned.error());
        return;
    }
    fx.log("warn", "renderer.shell_restart",
           "restarting the Desktop shell after the bounded reload failed");
    // The exit is posted so that it runs on the event loop; without an application the process
    // ends on the spot. The wait of up to 2 s for the web processes fits well within the 10 s the
    // helper gives this shell to end.
    if (auto* app = platform::app()) {
        platform::post_to_main([app] {
            // The stuck page's web process would outlive this shell, spinning, until WebKit's
            // own timeout aborts it: it is ended first, as the reload step ends it.
            app->end_web_processes(WEB_PROCESS_END_WAIT);
            app->exit(RENDERER_RESTART_EXIT_CODE);
        });
    } else {
        fx.end_process_now(RENDERER_RESTART_EXIT_CODE);
    }
}

// Advances the recovery by one stage per call. A page that stays dead is reloaded, then the shell
// is restarted; the new process begins in the restarted stage through evaluate_restart_marker, so
// its next failure leads to exhausted, where further calls do nothing. The stage is stored before
// any work is posted, so the next cycle already sees the step as taken.
void escalate(const WatchdogEffects& fx, const WatchdogReading& reading, Cause cause) {
    switch (reading.stage) {
        case RecoveryStage::idle:
            set_recovery_stage(RecoveryStage::reloaded);
            last_recovery_unix.store(reading.now);
            last_heartbeat_unix.store(reading.now);  // the reloaded page gets a fresh 20 s
            // An older probe would be judged against the heartbeat just stored: one sent 15 s
            // before the reload would count as unanswered, and the reloaded page would be
            // escalated without being asked.
            last_probe_unix.store(0);
            // For an ended process recover_ended_renderer has already logged the reason, and its
            // last heartbeat may be only a moment old.
            if (cause == Cause::stale) {
                fx.log("warn", "renderer.heartbeat_stale",
                       fmt::format("renderer heartbeat stale for {}s while visible; performing the "
                                   "one bounded reload",
                                   since(reading.now, reading.heartbeat)));
            }
            request_reload(fx);
            return;
        case RecoveryStage::reloaded:
            restart_shell(fx, reading.now);
            return;
        case RecoveryStage::restarted:
            set_recovery_stage(RecoveryStage::exhausted);
            fx.log("error", "renderer.recovery_exhausted",
                   "renderer stayed unhealthy after one reload and one shell restart; automatic "
                   "recovery stopped");
            return;
        case RecoveryStage::exhausted:
            return;
    }
}

// Restores the full budget of one reload and one restart, here through the idle stage and for the
// next process by removing the marker.
void complete_recovery(const WatchdogEffects& fx) {
    set_recovery_stage(RecoveryStage::idle);
    last_recovery_unix.store(0);
    clear_restart_marker();
    fx.log("info", "renderer.recovery_completed",
           "renderer heartbeat remained healthy after bounded recovery");
}

void send_probe(const WatchdogEffects& fx, const WatchdogReading& reading) {
    // Stored before the script is posted, since an answer is recognised by a heartbeat no earlier
    // than the probe.
    last_probe_unix.store(reading.now);
    fx.log("info", "renderer.liveness_probe",
           fmt::format("heartbeat stale for {}s while visible; asking the renderer directly",
                       since(reading.now, reading.heartbeat)));
    // No answer is awaited: a live page answers with a heartbeat.
    platform::post_to_main([] {
        if (auto window = find_main_window())
            window->evaluate_script(std::string(RENDERER_PING_SCRIPT));
    });
}

WatchdogReading read_state(const WatchdogEffects& fx, bool visible) {
    WatchdogReading reading;
    // The clock is read before the heartbeat, so a heartbeat arriving in between can be later than
    // `now`; since() turns that into age 0.
    reading.now = fx.clock();
    reading.heartbeat = last_heartbeat_unix.load();
    reading.probe = last_probe_unix.load();
    reading.stage = current_recovery_stage();
    reading.recovery = last_recovery_unix.load();
    reading.visible = visible;
    return reading;
}

// The probe thread sleeps between cycles; an ended web process wakes it at once.
std::mutex g_wake_mutex;
std::condition_variable g_wake;
// Holds the latest reason only: several ends reported before the thread wakes lead to one
// recovery.
std::optional<std::string> g_ended_reason;  // under g_wake_mutex

[[noreturn]] void liveness_probe_loop() {
    while (true) {
        std::optional<std::string> ended;
        {
            std::unique_lock lock(g_wake_mutex);
            // The predicate is checked before sleeping as well, so a reason left while the thread
            // was busy is handled at once and a spurious wake-up starts no cycle.
            g_wake.wait_for(lock, std::chrono::seconds(PROBE_PERIOD_SECS),
                            [] { return g_ended_reason.has_value(); });
            // Taken out under the lock but handled after it is released, so the reporting thread
            // never waits for a recovery to finish.
            ended = std::exchange(g_ended_reason, std::nullopt);
        }
        // An exception leaving the thread function would end the whole process; caught inside the
        // loop, it costs one cycle.
        try {
            if (ended) {
                recover_ended_renderer(*ended);
            } else {
                run_watchdog_cycle();
            }
        } catch (const std::exception& e) {
            core::report_panic("liveness probe", e.what());
        } catch (...) {
            core::report_panic("liveness probe", "unknown exception");
        }
    }
}

}  // namespace

// Pure: the first rule that fits decides. With staleness at 20 s, the probe limit at 10 s, a
// visible window, stage idle and the last heartbeat at 100: at 119 nothing happens, at 120 a probe
// goes out, at 125 it is still being waited for, and at 130 the silence is escalated. A heartbeat
// at 121 would have made the page fresh again.
WatchdogAction decide_watchdog_cycle(const WatchdogReading& r) {
    const uint64_t age = since(r.now, r.heartbeat);
    const uint64_t since_recovery = since(r.now, r.recovery);
    const uint64_t probe_age = since(r.now, r.probe);
    // Answered means that a heartbeat followed the probe within the time limit and that the probe
    // is still recent enough to vouch for the page. The test probe <= heartbeat stands before the
    // subtraction, which would otherwise wrap.
    const bool answered = r.probe != 0 && r.probe <= r.heartbeat &&
                          r.heartbeat - r.probe <= PROBE_TIMEOUT_SECS &&
                          probe_age < PROBE_ANSWER_MAX_AGE_SECS;
    // The recovery steps store a heartbeat themselves, so a fresh one proves nothing right after
    // them; the page must also have had RECOVERY_HEALTHY_SECS since the step.
    const bool may_complete =
        r.stage != RecoveryStage::idle && since_recovery >= RECOVERY_HEALTHY_SECS;

    if (age < HEARTBEAT_STALE_SECS)
        return may_complete ? WatchdogAction::complete_recovery : WatchdogAction::nothing;
    if (may_complete && answered) return WatchdogAction::complete_recovery;
    // From here on the window is visible and no valid answer exists.
    if (!r.visible || answered) return WatchdogAction::nothing;
    if (r.probe != 0 && probe_age >= PROBE_TIMEOUT_SECS &&
        (r.heartbeat < r.probe || r.heartbeat - r.probe > PROBE_TIMEOUT_SECS))
        return WatchdogAction::escalate;
    // Holds when no probe was sent yet (0) and when an answered one has grown too old to vouch for
    // the page; in both cases the page is asked again.
    if (r.probe <= r.heartbeat) return WatchdogAction::probe;
    return WatchdogAction::nothing;  // a probe is out and younger than 10 s
}

// The trimming takes off the newline that write_restart_marker puts after the number.
std::optional<uint64_t> parse_restart_marker(std::string_view text) {
    while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
    uint64_t value = 0;
    if (!core::parse_unsigned(text, UINT64_MAX, value)) return std::nullopt;
    return value;
}

// A mark slightly in the future passes, as since() gives it age 0. One further ahead is refused;
// after the clock was set back it could otherwise stay fresh for a long time.
bool restart_marker_is_fresh(uint64_t marked_unix, uint64_t now_unix) {
    if (marked_unix > now_unix && marked_unix - now_unix > RESTART_MARKER_MAX_SKEW_SECS)
        return false;
    return since(now_unix, marked_unix) <= RESTART_MARKER_MAX_AGE_SECS;
}

WatchdogEffects default_watchdog_effects() {
    WatchdogEffects fx;
    fx.clock = core::unix_time_secs;
    fx.log = core::log_event;
    fx.log_dir = platform::app_log_dir;
    fx.write_window_handoff = write_recovery_window_handoff;
    fx.spawn_relaunch_helper = spawn_relaunch_helper;
    // _Exit skips static destructors and exit handlers, which could run into the probe thread
    // still at work. It need not flush open streams either, so that is done first.
    fx.end_process_now = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    return fx;
}

void set_watchdog_effects(WatchdogEffects replacement) {
    std::lock_guard lock(g_effects_mutex);
    effects_slot() = std::move(replacement);
}

std::expected<std::filesystem::path, std::string> restart_marker_path() {
    auto dir = effects().log_dir();
    if (!dir) return std::unexpected("the application log directory is unknown");
    return *dir / core::path_from_text(RESTART_MARKER_FILE_NAME);
}

std::expected<void, std::string> write_restart_marker(uint64_t unix_secs) {
    auto path = restart_marker_path();
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path())
        return std::unexpected("renderer restart marker has no parent directory");
    if (auto made = core::create_private_directories(path->parent_path()); !made) {
        return std::unexpected(made.error());
    }
    return core::write_file_atomically(*path, fmt::format("{}\n", unix_secs));
}

// A failed removal is only logged; a marker left behind loses its effect once it is older than
// RESTART_MARKER_MAX_AGE_SECS.
void clear_restart_marker() {
    auto path = restart_marker_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        effects().log("error", "renderer.restart_marker_clear_failed", ec.message());
    }
}

// Blocks until the main thread has described the window, so the main thread must not be waiting
// for the caller. An unknown position is left out of the record.
std::expected<void, std::string> write_recovery_window_handoff(uint64_t unix_secs) {
    auto path = core::window_handoff_path();
    if (!path) return std::unexpected(path.error());
    const auto captured = capture_main_window_state();
    core::WindowHandoffState state;
    state.visible = captured.visible;
    state.minimized = captured.minimized;
    state.focused = captured.focused;
    if (captured.position)
        state.position = core::HandoffWindowPosition{captured.position->x, captured.position->y};
    return core::write_window_handoff(*path, HALVORAN_VERSION_TEXT, unix_secs, state,
                                      core::WINDOW_HANDOFF_ORIGIN_RECOVERY);
}

void evaluate_restart_marker() {
    const auto fx = effects();
    auto path = restart_marker_path();
    if (!path) return;
    if (auto text = core::read_regular_file(*path, RESTART_MARKER_MAX_BYTES)) {
        const auto now = fx.clock();
        if (auto marked = parse_restart_marker(*text);
            marked && restart_marker_is_fresh(*marked, now)) {
            // Starting in this stage makes the next escalation stop the recovery instead of
            // restarting again. The healthy period counts from this start, not from the time in
            // the marker.
            set_recovery_stage(RecoveryStage::restarted);
            last_recovery_unix.store(now);
            watchdog_restart_count.store(1);
            fx.log("info", "renderer.restart_recovered",
                   "renderer recovery restart completed; holding the cross-process restart budget");
            // The file stays until complete_recovery clears it, so another start within its
            // lifetime is held to the same budget.
            return;
        }
    }
    // Unreadable, not a number or stale: the next restart gets a full budget.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

void run_watchdog_cycle() {
    const auto fx = effects();
    const auto visible = query_main_window();
    if (!visible) return;
    const auto reading = read_state(fx, *visible);
    switch (decide_watchdog_cycle(reading)) {
        case WatchdogAction::nothing:
            return;
        case WatchdogAction::complete_recovery:
            complete_recovery(fx);
            return;
        case WatchdogAction::probe:
            send_probe(fx, reading);
            return;
        case WatchdogAction::escalate:
            escalate(fx, reading, Cause::stale);
            return;
    }
}

void recover_ended_renderer(const std::string& reason) {
    const auto fx = effects();
    // An ended process is a fact, not a judgement of silence: it is recovered whether or not
    // the window is visible, since a hidden page still drives the tray and the sign-in flow.
    const auto reading = read_state(fx, true);
    fx.log(
        "warn", "renderer.web_process_terminated",
        reading.stage == RecoveryStage::exhausted
            ? fmt::format("renderer web process ended ({}); automatic recovery stopped, presenting "
                          "the window reloads it",
                          reason)
            : fmt::format(
                  "renderer web process ended ({}); recovering without waiting for the heartbeat",
                  reason));
    // Skips decide_watchdog_cycle, so no probe is sent first. In the exhausted stage this does
    // nothing, and the page waits for revive_ended_page.
    escalate(fx, reading, Cause::ended);
}

std::expected<void, std::string> start_renderer_supervision() {
    // Must come first: a heartbeat still at 0 would read as decades of silence, and the first
    // cycle would probe a page that is only just loading.
    note_renderer_sign_of_life();
    evaluate_restart_marker();
    set_main_window_web_process_hook(on_main_window_web_process_ended);
    try {
        std::thread(liveness_probe_loop).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(
            fmt::format("the liveness-probe thread could not start: {}", e.what()));
    }
    return {};
}

void renderer_heartbeat() {
    note_renderer_sign_of_life();
}

// Only leaves the reason and wakes the probe thread, because a recovery writes files and waits for
// the main thread, which would hold up the window's callback.
void on_main_window_web_process_ended(const std::string& reason) {
    {
        std::lock_guard lock(g_wake_mutex);
        g_ended_reason = reason;
    }
    g_wake.notify_all();
}

// Does nothing for a page whose process still runs. It works in every stage, exhausted included,
// and changes neither the stage nor the reload count, so presenting the window uses up no recovery
// step.
void revive_ended_page(platform::Window& window) {
    if (!window.web_process_ended()) return;
    effects().log("info", "renderer.reload_on_present",
                  "the page had lost its web process; reloading it for the presentation");
    // The reloaded page gets its fresh 20 s like a new window.
    note_renderer_sign_of_life();
    window.reload();
}

}  // namespace halvoran::desktop

/*
 * Creates the main window on demand and controls its size, place and visibility. The configuration
 * has to be registered first; the ways to show the window then go through ensure_main_window,
 * which returns the existing window or builds it and attaches the stored hooks. Each of them fits
 * the size to the monitor, corrects the position and only then shows the window. The wanted size,
 * the last given size and the centered flag are shared between these steps. State for an update
 * handoff is captured here and applied again after the restart.
 */
#include "desktop/main_window.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/shell_log.h"
#include "desktop/home_drawn.h"
#include "desktop/renderer_state.h"
#include "desktop/renderer_watchdog.h"
#include "desktop/window_placement.h"
#include "platform/application.h"
#include "platform/event_loop.h"

namespace halvoran::desktop {

// Set by the first presentation or by a restored position; once true, presenting no longer centers
// the window, so its place is kept.
std::atomic<bool> main_window_centered{false};

namespace {

// Guards g_config alone. The two hooks below are read and written without it.
std::mutex g_config_mutex;
std::optional<platform::WindowConfig> g_config;
std::function<bool()> g_close_hook;
std::function<void(const std::string&)> g_web_process_hook;

// The fallback applies until a configuration has been registered.
std::pair<double, double> configured_size() {
    if (auto config = main_window_config()) {
        return {static_cast<double>(config->width), static_cast<double>(config->height)};
    }
    return {MAIN_WINDOW_FALLBACK_WIDTH, MAIN_WINDOW_FALLBACK_HEIGHT};
}

// Main thread. The size the window is meant to have (the configured size, or the sign-in frame
// while the page shows it), and the logical size it was last given.
std::optional<std::pair<double, double>> g_wanted_size;
// Logical pixels. It starts as the configured size when the window is built and is the base for
// working out the frame's height, so each size change here must update it.
std::pair<uint32_t, uint32_t> g_given_size{0, 0};

std::pair<double, double> wanted_size() {
    return g_wanted_size.value_or(configured_size());
}

// Gives the window the wanted size where that fits its monitor's work area, else the height the
// work area leaves (the page scrolls); on screens where it fits nothing is asked of the window
// unless `always`. Answers the logical size the window now has.
std::pair<double, double> fit_main_window(platform::Window& window, double width, double height,
                                          bool always) {
    FitQuery query;
    query.wanted_height = height;
    query.scale_factor = window.scale_factor();
    const double scale = std::max(window.scale_factor(), 1.0);
    const auto outer = window.outer_size();
    const auto inner = static_cast<uint32_t>(g_given_size.second * scale);
    // The frame's height is the outer height less the scaled height last given: with 640 given at
    // scale 1.5 the inner height is 960, so an outer 1005 means a frame of 45. Before a size was
    // given, or when the outer height is not larger, the query keeps its default.
    if (outer.height > inner && g_given_size.second > 0) query.frame_height = outer.height - inner;
    query.current_monitor = window.current_monitor();
    if (!query.current_monitor) query.primary_monitor = window.primary_monitor();
    const std::pair<uint32_t, uint32_t> fitted{static_cast<uint32_t>(width),
                                               fitted_window_height(query)};
    // Compared with the last size given, not with the window's present one. The window is
    // resizable only around the call and is fixed again afterwards.
    if (always || fitted != g_given_size) {
        window.set_resizable(true);
        window.set_size(fitted.first, fitted.second);
        window.set_resizable(false);
        g_given_size = fitted;
    }
    return {static_cast<double>(fitted.first), static_cast<double>(fitted.second)};
}

// The window manager framed the shown window: the frame may have taken room the window needs.
void refit_framed_main_window() {
    auto window = find_main_window();
    // A hidden window is skipped, as presenting it fits it anyway.
    if (!window || !window->is_visible()) return;
    const auto [w, h] = wanted_size();
    const auto [width, height] = fit_main_window(*window, w, h, false);
    keep_window_on_monitor(*window, width, height);
}

void emit_presented() {
    if (auto* app = platform::app()) app->emit_event("shell-presented", nullptr);
}

}  // namespace

void register_main_window_config(const platform::WindowConfig& config) {
    std::lock_guard lock(g_config_mutex);
    g_config = config;
}

// Returns a copy, so callers can use it after the lock is released.
std::optional<platform::WindowConfig> main_window_config() {
    std::lock_guard lock(g_config_mutex);
    return g_config;
}

// Stored for a window built later and also set on one that exists, so it may be called before or
// after the window is made.
void set_main_window_close_hook(std::function<bool()> hook) {
    g_close_hook = std::move(hook);
    if (auto window = find_main_window()) window->set_close_request_hook(g_close_hook);
}

void set_main_window_web_process_hook(std::function<void(const std::string&)> hook) {
    g_web_process_hook = std::move(hook);
    if (auto window = find_main_window()) {
        window->set_web_process_terminated_hook(g_web_process_hook);
    }
}

std::shared_ptr<platform::Window> find_main_window() {
    auto* app = platform::app();
    return app ? app->windows().find(std::string(MAIN_WINDOW_LABEL)) : nullptr;
}

// Returns the existing window untouched, or builds one; it does not present it. `source` only
// marks the log lines. Without an application or a registered configuration it answers an error
// and logs nothing.
std::expected<std::shared_ptr<platform::Window>, std::string> ensure_main_window(std::string_view source) {
    if (auto window = find_main_window()) return window;
    auto* app = platform::app();
    auto config = main_window_config();
    if (!app || !config) return std::unexpected("main window configuration is unavailable");

    const auto started = std::chrono::steady_clock::now();
    note_renderer_sign_of_life();
    auto built = app->windows().build(*config);
    if (!built) {
        core::log_event("error", "window.webview_create_failed",
                         fmt::format("source={} error={}", source, built.error()));
        return std::unexpected(built.error());
    }
    // Comes after the build has succeeded: a failed build must not leave wait_until_home_drawn
    // waiting for a page that will not come.
    if ((*built)->has_web_view()) expect_home();
    if (g_close_hook) (*built)->set_close_request_hook(g_close_hook);
    if (g_web_process_hook) (*built)->set_web_process_terminated_hook(g_web_process_hook);
    (*built)->set_frame_changed_hook(refit_framed_main_window);
    // Matches the size just built, so the first fit asks nothing of the window when the configured
    // size is wanted and fits.
    g_given_size = {config->width, config->height};
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    core::log_event("info", "window.webview_created",
                     fmt::format("source={} duration_ms={}", source, elapsed.count()));
    return *built;
}

void keep_window_on_monitor(platform::Window& window, double logical_width, double logical_height) {
    PlacementQuery query;
    query.scale_factor = window.scale_factor();
    const auto size = window.outer_size();
    // A size with a zero side is not passed on as measured; the expected logical size is set in
    // either case.
    if (size.width > 0 && size.height > 0) query.outer_size = size;
    query.expected_width = logical_width;
    query.expected_height = logical_height;
    query.current_monitor = window.current_monitor();
    if (!query.current_monitor) query.primary_monitor = window.primary_monitor();
    query.position = window.outer_position();
    // The query overload computes the target. Without one, the window stays where it is.
    if (auto target = desktop::keep_window_on_monitor(query)) window.set_position(*target);
}

// Size, centering and monitor correction come before show, so the window does not visibly jump
// into place. A failed creation ends it silently here, without the event.
void present_main_window() {
    auto window = ensure_main_window("user");
    if (!window) return;
    auto& w = **window;
    revive_ended_page(w);
    const auto [wanted_width, wanted_height] = wanted_size();
    const auto [width, height] = fit_main_window(w, wanted_width, wanted_height, false);
    // exchange returns the old value, so only the first call centers.
    if (!main_window_centered.exchange(true)) w.center();
    keep_window_on_monitor(w, width, height);
    w.show();
    w.unminimize();
    w.focus();
    emit_presented();
}

void present_main_window_unfocused() {
    auto window = ensure_main_window("tray_unavailable");
    if (!window) return;
    auto shared = *window;
    revive_ended_page(*shared);
    const auto [wanted_width, wanted_height] = wanted_size();
    const auto [width, height] = fit_main_window(*shared, wanted_width, wanted_height, false);
    if (!main_window_centered.exchange(true)) shared->center();
    keep_window_on_monitor(*shared, width, height);
    // Set before show, so that appearing does not take the keyboard focus from the program in use.
    shared->set_focusable(false);
    shared->show();
    shared->unminimize();
    // The delay runs on its own thread to keep the event loop free, and the window call is posted
    // back to the main thread. The weak pointer lets the window close in the meantime.
    std::thread([weak = std::weak_ptr<platform::Window>(shared)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(FOCUSABLE_RESTORE_DELAY_MS));
        platform::post_to_main([weak] {
            if (auto window = weak.lock()) window->set_focusable(true);
        });
    }).detach();
    emit_presented();
}

void set_login_frame(bool active) {
    auto window = find_main_window();
    if (!window) return;
    // Leaving the frame clears the override, so wanted_size falls back to the configured size.
    g_wanted_size.reset();
    if (active) g_wanted_size = {LOGIN_FRAME_WIDTH, LOGIN_FRAME_HEIGHT};
    const auto [wanted_width, wanted_height] = wanted_size();
    // `always` is true here: the size is set again even if it equals the one last given.
    const auto [width, height] = fit_main_window(*window, wanted_width, wanted_height, true);
    if (active) window->center();
    keep_window_on_monitor(*window, width, height);
}

// Callable from any thread. Without a window, the default state is returned.
MainWindowState capture_main_window_state() {
    auto capture = [] {
        MainWindowState state;
        auto window = find_main_window();
        if (!window) return state;
        state.minimized = window->is_minimized();
        state.visible = window->is_visible();
        state.focused = window->is_focused();
        // A minimized window's position is left empty, as some systems report a place off the
        // screen for it.
        if (!state.minimized) state.position = window->outer_position();
        return state;
    };
    if (platform::on_main_thread()) return capture();
    // Shared with the posted work, which may still run after the wait below has ended.
    auto promise = std::make_shared<std::promise<MainWindowState>>();
    auto result = promise->get_future();
    platform::post_to_main([promise, capture] { promise->set_value(capture()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return MainWindowState{};  // the event loop did not answer: as if the queries failed
    }
    return result.get();
}

core::WindowHandoffState capture_main_window_handoff_state() {
    const auto window = capture_main_window_state();
    core::WindowHandoffState state{window.visible, window.minimized, window.focused, std::nullopt};
    if (window.position)
        state.position = core::HandoffWindowPosition{window.position->x, window.position->y};
    return state;
}

// Only makes sure that the window exists, without showing it here; the result is dropped on
// purpose.
void ensure_main_window_for_captive_portal() { (void)ensure_main_window("captive_portal"); }

void restore_window_after_update(const core::DesktopUpdateWindowHandoff& record, bool tray_built) {
    // With a tray, a window that was hidden stays hidden and is not even built. Without one it is
    // shown, or the program would have nothing on the screen.
    if (tray_built && !record.visible && !record.minimized) return;
    auto window = ensure_main_window("post_update");
    if (!window) return;
    auto& w = **window;
    if (record.x && record.y) {
        w.set_position({*record.x, *record.y});
        // Keeps a later presentation from centering over the restored place. The monitor
        // correction below still applies, since the screens may have changed.
        main_window_centered.store(true);
    }
    const auto [wanted_width, wanted_height] = wanted_size();
    const auto [width, height] = fit_main_window(w, wanted_width, wanted_height, false);
    keep_window_on_monitor(w, width, height);
    w.show();
    // A minimized window is shown first and then minimized again, and returns before the focus
    // step and the presented event.
    if (record.minimized) {
        w.minimize();
        return;
    }
    w.unminimize();
    if (record.focused) w.focus();
    if (auto* app = platform::app()) app->emit_event("shell-presented", nullptr);
}
}  // namespace halvoran::desktop

// The main window's life: created on demand from the configured window `main`, presented with
// or without the focus, kept on its monitor and no taller than its work area, switched to the
// sign-in frame, and captured for the hand-offs and put back from the window hand-off.
// Everything but the capture runs on the main thread.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "services/handoff_files.h"

namespace halvoran::desktop {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr double MAIN_WINDOW_FALLBACK_WIDTH = 362;
inline constexpr double MAIN_WINDOW_FALLBACK_HEIGHT = 620;
inline constexpr uint32_t LOGIN_FRAME_WIDTH = 320;
inline constexpr uint32_t LOGIN_FRAME_HEIGHT = 440;
inline constexpr int FOCUSABLE_RESTORE_DELAY_MS = 150;

// Only the first presentation of the main window in a process centres it.
extern std::atomic<bool> main_window_centered;

struct MainWindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::optional<platform::PhysicalPosition> position;
};

// The configured entry `main`, registered at assembly; the window is not created then.
void register_main_window_config(const platform::WindowConfig& config);
std::optional<platform::WindowConfig> main_window_config();

// The main window, created when missing. `source` labels the creation in the log.
std::expected<std::shared_ptr<platform::Window>, std::string> ensure_main_window(std::string_view source);

// The main window when it exists; never creates it.
std::shared_ptr<platform::Window> find_main_window();

// Brings the main window forward and tells the page "shell-presented".
void present_main_window();
// The same without taking the focus (a login-item start that has no tray).
void present_main_window_unfocused();

// Moves the window back inside its monitor, keeping the edge margin.
void keep_window_on_monitor(platform::Window& window, double logical_width, double logical_height);

// The sign-in frame (320 x 440) while active, else the configured size; either no taller than
// the monitor's work area leaves room for.
void set_login_frame(bool active);

// Any thread: blocks until the main thread has answered.
MainWindowState capture_main_window_state();
// The same as the window hand-off records it.
core::WindowHandoffState capture_main_window_handoff_state();

// Puts the main window back as the record describes. With a tray, a window that was neither
// shown nor minimised stays hidden and is not even created. Never centres; a restored position
// keeps later presentations from centring.
void restore_window_after_update(const core::DesktopUpdateWindowHandoff& record, bool tray_built);

// Posted by the traffic monitor: the window exists (hidden) so its page can run the sign-in flow.
void ensure_main_window_for_captive_portal();

// Closing hooks come from the residency rules; installed on every new main window.
void set_main_window_close_hook(std::function<bool()> hook);
// The renderer supervision hears of an ended web process through this hook; installed on every
// new main window.
void set_main_window_web_process_hook(std::function<void(const std::string& reason)> hook);

}  // namespace halvoran::desktop

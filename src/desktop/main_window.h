// The main window's life: created on demand from the configured window `main`, presented,
// and found by label by code that must not create it.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/window.h"

namespace halvoran::desktop {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Only the first presentation of the main window in a process centres it.
extern std::atomic<bool> main_window_centered;

// The configured entry `main`, registered at assembly; the window is not created then.
void register_main_window_config(const platform::WindowConfig& config);

// The main window, created when missing. `source` labels the creation in the log.
std::shared_ptr<platform::Window> ensure_main_window(std::string_view source);

// The main window when it exists; never creates it.
std::shared_ptr<platform::Window> find_main_window();

// Brings the main window forward and tells the page "shell-presented".
void present_main_window(std::string_view source = "user");

}  // namespace halvoran::desktop

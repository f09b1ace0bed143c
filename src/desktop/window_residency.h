// What closing the main window does: with a tray it hides and the shell stays resident, without
// one the shell ends; the first close waits for the web UI's explanation to be acknowledged.
#pragma once

#include <expected>
#include <string>

#include "services/result_records.h"

namespace halvoran::desktop {

core::WindowCloseRequest read_window_residency();

// The body of `close_main_window`.
std::expected<void, std::string> close_main_window(bool acknowledge_notice);

// Hides the window (with a tray) or ends the shell (without one), the explanation aside.
std::expected<void, std::string> finish_main_window_close(
    const core::WindowCloseRequest& residency);

// The main window's close-button hook: always refuses the close and decides itself.
bool on_main_window_close_requested();

}  // namespace halvoran::desktop

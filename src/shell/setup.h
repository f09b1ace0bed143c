// The set-up step: runs once on the main thread when the event loop is ready, before any window
// exists. Opens the log, derives the process-wide flags, builds the tray, decides the start-up
// intent, starts the traffic monitor and makes the first presentation.
#pragma once

#include <expected>
#include <string>

namespace halvoran::shell {

std::expected<void, std::string> setup_shell();

}  // namespace halvoran::shell

// The relaunch helper: after the watchdog's shell restart, a second copy of the executable
// waits for the old shell to end, starts a fresh shell without arguments and checks that it
// stays up. It opens no window, log or tray and reads no configuration.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace halvoran::desktop {

inline constexpr int RELAUNCH_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds RELAUNCH_START_DELAY{250};
inline constexpr std::chrono::milliseconds RELAUNCH_SETTLE{500};
// How long the helper waits for the shell that started it to end. The fresh shell must not
// meet the old one still holding the session: it would hand over to it and end, and the old
// one is on its way out.
inline constexpr std::chrono::milliseconds RELAUNCH_PARENT_EXIT_WAIT{10'000};

// Starts this executable in the helper mode, with the shell's standard streams, and leaves it
// running on its own. Fails with the system's text.
std::expected<void, std::string> spawn_relaunch_helper();

// The helper mode's body: the process exit code, 0 when a fresh shell was still running
// RELAUNCH_SETTLE after its start, 1 otherwise.
int run_relaunch_helper();

// The attempts alone: starts `program` without arguments up to RELAUNCH_ATTEMPTS times, each
// followed by a wait through `sleep`. 0 once a started program is still running after the
// settle time, 1 when every attempt failed.
using SleepFor = std::function<void(std::chrono::milliseconds)>;
int relaunch_shell(const std::filesystem::path& program, const SleepFor& sleep);

}  // namespace halvoran::desktop

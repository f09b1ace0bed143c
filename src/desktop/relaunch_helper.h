// The relaunch helper: after the watchdog's shell restart, a second copy of the executable
// waits for the old shell to end, starts a fresh shell without arguments and checks that it
// stays up. It opens no window, log or tray and reads no configuration.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.h"

namespace halvoran::desktop {

inline constexpr int RELAUNCH_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds RELAUNCH_START_DELAY{250};
inline constexpr std::chrono::milliseconds RELAUNCH_SETTLE{500};
// How long the helper waits for the shell that started it to end. The fresh shell must not
// meet the old one still holding the session: it would hand over to it and end, and the old
// one is on its way out.
inline constexpr std::chrono::milliseconds RELAUNCH_OLD_SHELL_EXIT_WAIT{10'000};
// The helper's second argument names the old shell: "--halvoran-old-shell=<id>:<start time>".
// Its parent cannot tell: by the time the helper runs, the old shell has usually ended and a
// desktop session's service manager, which never ends, has become the parent.
inline constexpr std::string_view OLD_SHELL_ARGUMENT_PREFIX = "--halvoran-old-shell=";

std::string old_shell_argument(const platform::ProcessIdentity& shell);
std::optional<platform::ProcessIdentity> parse_old_shell_argument(std::string_view argument);

// The arguments the old shell starts the helper with: the mode flag, then this process's
// identity when the system tells it.
std::vector<std::string> relaunch_helper_arguments();

// The helper's wait for the old shell named in its command line (`args`, the program path
// first), at most `bound`: true once that shell has ended, false when it still runs or none is
// named (the attempts then find out for themselves).
bool wait_for_old_shell(const std::vector<std::string>& args, std::chrono::milliseconds bound);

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

// Which role this process plays, decided from the first argument alone, and the two flags that
// start-up looks for anywhere in the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/process_flags.h"

namespace halvoran::shell {

using core::BACKGROUND_FLAG;
using core::ELEVATED_RUN_FLAG;
using core::MAINTENANCE_EXIT_FLAG;
using core::RELAUNCH_HELPER_FLAG;
using core::UPDATE_INSTALLER_FLAG;

struct RelaunchHelperMode {};
struct ElevatedWorkerMode {
    uint16_t port = 0;
    std::string token;
    std::vector<std::string> cli_args;
};
// Linux updates: the installer process (the staging directory, then the shell's arguments).
struct UpdateInstallerMode {
    std::string staging;
    std::vector<std::string> shell_args;
};
// A helper mode's line without its required arguments: exit code 2, silently.
struct InvalidElevatedInvocation {};
struct ShellMode {};

using ProcessMode = std::variant<RelaunchHelperMode, ElevatedWorkerMode, UpdateInstallerMode,
                                 InvalidElevatedInvocation, ShellMode>;

// Which system's modes: the installer process of an update is the Linux shell's alone; on
// Windows its flag is an argument like any other.
enum class ModeRules : uint8_t { windows, posix };
#ifdef _WIN32
inline constexpr ModeRules NATIVE_MODE_RULES = ModeRules::windows;
#else
inline constexpr ModeRules NATIVE_MODE_RULES = ModeRules::posix;
#endif

// `args` is the whole command line, the program path first.
ProcessMode decide_process_mode(const std::vector<std::string>& args,
                                ModeRules rules = NATIVE_MODE_RULES);

// An optional single leading "+", then one or more ASCII digits, 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

// A helper mode whose command line is not Unicode text is refused rather than run with a
// replaced argument: the elevated worker's line ends with 2, the relaunch helper's with 1. None
// for the shell mode, which reads only its flags, and for a readable line.
std::optional<int> refuse_unreadable_helper_line(const ProcessMode& mode, bool line_is_unicode);

// A shell that runs with rights it was lent (through pkexec, or set-user-ID) is only ever the
// elevated worker: the text to refuse every other line with (`args` is the whole command line),
// before anything is touched; none for the worker's line (a malformed one ends with 2 as
// usual) and for an ordinary start.
std::optional<std::string> refuse_lent_rights(const std::vector<std::string>& args,
                                              bool lent_rights);

bool has_background_flag(const std::vector<std::string>& args);
bool has_maintenance_exit_flag(const std::vector<std::string>& args);

// This process's own command line, read anew on every call.
std::vector<std::string> own_command_line();
bool has_maintenance_exit_flag();

// The process entry: never returns in the helper modes.
int shell_main(int argc, char** argv);

}  // namespace halvoran::shell

// The command-line flags that name a process's role or change how a shell starts: read by the
// process entry, and put on the command line by the code that starts such a process.
#pragma once

#include <string_view>

namespace halvoran::core {

inline constexpr std::string_view RELAUNCH_HELPER_FLAG = "--halvoran-renderer-relaunch-helper";
inline constexpr std::string_view ELEVATED_RUN_FLAG = "--elevated-run";
inline constexpr std::string_view BACKGROUND_FLAG = "--halvoran-background";
inline constexpr std::string_view MAINTENANCE_EXIT_FLAG = "--halvoran-maintenance-exit";
// Linux updates: the installer process that the updating shell hands over to (it asks through
// the administrator prompt for the root side, a program of its own).
inline constexpr std::string_view UPDATE_INSTALLER_FLAG = "--halvoran-update-installer";

}  // namespace halvoran::core

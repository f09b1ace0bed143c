// The desktop's user, as an installer running with administrator rights must treat them: the
// account of the desktop's shell (Explorer), which may be another than the installer's (a
// standard user who typed an administrator's password at the consent prompt). What such an
// installer starts for the user is started as a child of the desktop shell's process, and so
// with that process's token (the user's own, unelevated) and that user's environment, never with
// the installer's token.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace halvoran::platform::win32 {

// The process of the desktop's shell: the owner of the shell's desktop window, or of the
// taskbar where the shell names no desktop window (Wine's).
std::expected<DWORD, std::string> desktop_shell_process_id();

// Starts `program` with `args` in its own folder as the desktop's user and does not wait for it.
// An error when there is no desktop shell to start it from (an install by a service, or in a
// session without Explorer) or it may not be opened: the program is then not started at all.
std::expected<void, std::string> start_as_desktop_user(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);

// Whether this process runs as the desktop's user.
std::expected<bool, std::string> runs_as_desktop_user();

}  // namespace halvoran::platform::win32

// Elevation on Windows: the consent prompt is PowerShell's Start-Process with -Verb RunAs,
// started by its absolute path below the Windows folder with a script that waits for the
// elevated copy and exits with its code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvoran::platform::win32 {

// The arguments PowerShell is started with: "-NoProfile", "-NonInteractive", "-Command" and the
// script that starts `executable` elevated with `args`.
std::vector<std::string> elevation_powershell_arguments(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& args);

}  // namespace halvoran::platform::win32

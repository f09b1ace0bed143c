// How the Windows backend writes argument vectors into command lines: each argument quoted by the
// Windows command-line rules (every child process gets its arguments this way), and for the
// elevated copy, those quoted arguments written as PowerShell single-quoted literals for
// Start-Process, with the script that asks for the consent prompt. Pure, so the quoting is
// tested on every platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::core {

// The script's exit code when the user declined the consent prompt (system error 1223).
inline constexpr int ELEVATION_CANCELLED_EXIT_CODE = 194;
// powershell.exe below the Windows system folder; it is always started by this absolute path.
inline constexpr std::string_view POWERSHELL_BELOW_SYSTEM_ROOT =
    "System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The standard Windows quoting: the program's argument parsing gives back exactly `text`.
std::string quote_windows_argument(std::string_view text);

// The arguments of a command line: each quoted, joined by single spaces. None when an argument
// holds a NUL, which a command line (a NUL-terminated text) cannot carry.
std::optional<std::string> windows_arguments_text(const std::vector<std::string>& args);

// `text` as a PowerShell single-quoted literal. PowerShell takes the typographic quotes U+2018
// to U+201B for single quotes too, so each of them is doubled like the plain one.
std::string powershell_literal(std::string_view text);

// `quote_windows_argument`, then written as a PowerShell literal.
std::string quote_powershell_argument(std::string_view text);

// The script that starts `executable` elevated with `args`, waits for it and exits with its
// code: ELEVATION_CANCELLED_EXIT_CODE when the prompt was declined, 1 when the start failed.
std::string elevation_powershell_script(std::string_view executable,
                                        const std::vector<std::string>& args);

// Whether a failed run of that script means the user declined: its code, or the texts that
// PowerShell prints for a cancelled prompt (its output is standard output then standard error).
bool powershell_prompt_declined(std::optional<int> exit_code, std::string_view output);

}  // namespace halvoran::core

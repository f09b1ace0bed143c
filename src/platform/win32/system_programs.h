// The system's own programs that the shell starts (PowerShell for the consent prompt, rundll32
// to open a page, cmd when Windows Terminal is missing), always by their absolute path in the
// system folder: a program of the same name in the working directory or on the search path
// must never be started in their place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace halvoran::platform::win32 {

// GetSystemWindowsDirectoryW: "C:\Windows" on most machines.
std::expected<std::filesystem::path, std::string> windows_folder();
// GetSystemDirectoryW: "C:\Windows\System32" for a 64-bit process.
std::expected<std::filesystem::path, std::string> system32_folder();

std::expected<std::filesystem::path, std::string> powershell_program();
std::expected<std::filesystem::path, std::string> rundll32_program();
std::expected<std::filesystem::path, std::string> cmd_program();

}  // namespace halvoran::platform::win32

// Where per-machine installations live on Windows: the machine's Program Files folder, read
// from the registry through the 64-bit view (a 32-bit view would name "Program Files (x86)"),
// and paths resolved the way the file system reports them for an open handle, written in their
// ordinary form.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvoran::platform::win32 {

inline constexpr std::wstring_view CURRENT_VERSION_KEY = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
inline constexpr std::wstring_view PROGRAM_FILES_VALUE = L"ProgramFilesDir";

// "ProgramFilesDir" of HKEY_LOCAL_MACHINE's CurrentVersion key, opened with KEY_READ in the
// 64-bit view; as stored, not resolved.
std::expected<std::filesystem::path, std::string> program_files_dir();

// GetFinalPathNameByHandleW of the file or folder opened at `path`: links and junctions
// followed, normalised, in the extended-length form "\\?\C:\..." (or "\\?\UNC\...").
std::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path);

// The ordinary absolute path for an extended-length one: "\\?\C:\dir" is "C:\dir" and
// "\\?\UNC\server\share\dir" is "\\server\share\dir". Programs started from the
// extended form, and the users who read it, do not take it for the path it is. Any other path
// (a volume name, a path that is already ordinary) is returned as it is.
std::filesystem::path ordinary_path(const std::filesystem::path& path);

}  // namespace halvoran::platform::win32

// Writing the shell's own files so that a reader sees the old document or the new one, never a
// part: a temporary file beside the target ("<name>.tmp-<pid>"), flushed to disk, then renamed
// over the target. Directories the shell creates are private to the user (0700), files 0600.
// (Reading goes through core/regular_file.h.)
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvoran::core {

// Creates `dir` and its missing ancestors; only the directories made here get mode 0700.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// "desktop-preferences.json" → "desktop-preferences.json.tmp-4242" for process 4242.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes `bytes` to the temporary file of `target` (truncating a leftover one), mode 0600, and
// flushes it to disk. Creates the parent directory first. Answers the temporary file's path.
std::expected<std::filesystem::path, std::string> write_temporary_file(
    const std::filesystem::path& target, std::string_view bytes);

// Renames `from` over `to`, then flushes the directory entry (best effort).
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// The whole atomic write without a backup: temporary file, flush, rename over the target.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

}  // namespace halvoran::core

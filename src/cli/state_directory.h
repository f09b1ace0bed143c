// The user's state directory, which only the command-line program knows: asked anew each time
// with "status --local --json" and taken from `data.state_dir` when it is usable.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvoran::cli {

inline constexpr size_t STATE_DIRECTORY_MAX_BYTES = 4096;
// A status query that hangs must not hold up start-up or an administrator action for long.
inline constexpr std::chrono::milliseconds STATE_DIRECTORY_QUERY_LIMIT{10000};

// 1 to 4096 bytes, not beginning with "-", no control characters, an absolute path.
bool is_usable_state_directory(std::string_view directory);

// Reads the directory from the query's standard output (one JSON document).
std::expected<std::string, std::string> read_state_directory(std::string_view status_output);

// Blocking: locates the program beside the executable and runs the query.
std::expected<std::string, std::string> query_state_directory();
std::expected<std::string, std::string> query_state_directory(
    const std::filesystem::path& executable_dir,
    std::chrono::milliseconds limit = STATE_DIRECTORY_QUERY_LIMIT);
// Blocking: the query against a program already located; killed when `limit` passes.
std::expected<std::string, std::string> run_state_directory_query(
    const std::filesystem::path& sidecar, std::chrono::milliseconds limit);

}  // namespace halvoran::cli

// The shell log: JSON lines in "halvoran-shell.log" in the application log directory, written
// from any thread under one process-wide lock. Nothing is written before the log is opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvoran::shell {

// level is "info", "warn" or "error"; the event name is stored normalised and the message is
// scrubbed. Never fails: write errors are dropped.
void log_event(std::string_view level, std::string_view event, std::string_view message);

// The log's full path once it has been opened in this process.
std::optional<std::filesystem::path> shell_log_path();

}  // namespace halvoran::shell

// The shell log: JSON lines in "halvoran-shell.log" in the application log directory, written
// from any thread under one process-wide lock. The log rotates itself at 1 MiB and, at most once
// an hour and away from the writing thread, cuts both of its files back to the last 7 days.
// Nothing is written before it is opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::core {

inline constexpr std::string_view SHELL_LOG_FILE_NAME = "halvoran-shell.log";
inline constexpr std::string_view LOG_COMPONENT = "desktop-shell";
inline constexpr uint64_t LOG_ROTATE_BYTES = 1024 * 1024; /* 1 MiB */
// While the move to the old log keeps failing, the current file grows only up to this.
inline constexpr uint64_t LOG_STUCK_ROTATION_MAX_BYTES = 4 * 1024 * 1024; /* 4 MiB */
// The retention pass reads a line whole up to this length; a longer one (never one of ours) is
// dated by its first word alone and streamed through in pieces.
inline constexpr std::size_t LOG_PRUNE_LINE_MAX_BYTES = 64 * 1024;    /* 64 KiB */
inline constexpr uint64_t LOG_RETENTION_MS = 7ull * 24 * 3600 * 1000; /* 7 days */
inline constexpr uint64_t LOG_PRUNE_INTERVAL_MS = 3600 * 1000;        /* 1 hour */
inline constexpr std::size_t EVENT_NAME_MAX_CHARS = 64;

// level is "info", "warn" or "error"; the event name is stored normalised and the message is
// scrubbed. Never fails: write errors are dropped.
void log_event(std::string_view level, std::string_view event, std::string_view message);

// The log's full path while it is open in this process; none before, and none once it has gone
// silent after a failure.
std::optional<std::filesystem::path> shell_log_path();

// Opens the process-wide log in `log_dir` (created when missing), writes the start line and
// installs the panic hooks. Without a directory, or when it cannot be made, logging stays off
// for the whole process. A second call changes nothing. Answers whether the log is open.
// `platform` is the operating system ("linux"); the architecture is the build's.
bool init_shell_log(const std::optional<std::filesystem::path>& log_dir, std::string_view version,
                    std::string_view platform, std::string_view webview);
struct ShellLogOptions;
// The same with the log's clock and pass runner chosen by the caller (tests).
bool init_shell_log(const std::optional<std::filesystem::path>& log_dir, std::string_view version,
                    std::string_view platform, std::string_view webview, ShellLogOptions options);

// "shell start version=… platform=<platform>/<arch> webview=…"
std::string shell_start_message(std::string_view version, std::string_view platform,
                                std::string_view webview);

// log_event with level "error" and event "shell.error".
void log_shell_error(std::string_view message);
// Logs the scrubbed text as "shell.error" and writes it, with a line feed, to standard error.
void report_shell_error(std::string_view message);

// The wall clock in whole seconds / milliseconds since the Unix epoch; 0 before 1970.
uint64_t unix_time_secs();
uint64_t unix_time_ms();

// "shell.start" → "shell_start": ASCII letters lower-cased, digits and "_" kept, a run of other
// characters between kept ones written as one "_", at most 64 characters, "unknown_event" when
// nothing is left.
std::string normalize_event_name(std::string_view name);

// One compact JSON object: ts_unix_ms, level, component, event, message (already cleaned).
std::string serialize_log_line(uint64_t ts_unix_ms, std::string_view level, std::string_view event,
                               std::string_view message);

// "halvoran-shell.log" → "halvoran-shell.log.old".
std::filesystem::path old_log_path(const std::filesystem::path& log_path);

// Moves a regular file of `rotate_bytes` or more aside to the old log, then appends `line` and
// a line feed, on a line of its own also after an unfinished one. When the move fails the line
// still goes to the current file, unless that file has reached LOG_STUCK_ROTATION_MAX_BYTES.
// Anything but a regular file is not written.
std::expected<void, std::string> append_log_line(const std::filesystem::path& log_path,
                                                 std::string_view line, uint64_t rotate_bytes);

// How a retention pass meets the log that appends to the same file.
struct PruneFinalStep {
    // Held only for the final step (the copy of what was appended meanwhile and the rename).
    std::mutex* writer_lock = nullptr;
    // Runs between the scan and the final step, with nothing held (tests).
    std::function<void()> after_scan;
};

// Cuts one file back to the lines dated `cutoff_ms` or later. Lines without a time of their own
// follow the line before them; those at the top follow the file's modification time. The file
// is streamed into a temporary file beside it, which then replaces it; one where nothing goes is
// left untouched, and so is one that is not UTF-8 text.
std::expected<void, std::string> prune_log_file(const std::filesystem::path& path,
                                                uint64_t cutoff_ms,
                                                const PruneFinalStep& final_step = {});
// The retention pass over the log and its old file.
void prune_shell_logs(const std::filesystem::path& log_path, uint64_t now_ms,
                      const PruneFinalStep& final_step = {});

using WallClockMs = std::function<uint64_t()>;
// Runs a retention pass away from the caller; the default is the blocking pool.
using PassRunner = std::function<void(std::function<void()>)>;

struct ShellLogOptions {
    WallClockMs clock = unix_time_ms;
    PassRunner run_pass;  // empty: the blocking pool
    std::function<void()> after_scan;
};

// One log file with its lock. The process-wide log is one of these, created once and never
// destroyed; tests make their own with a clock of their choosing.
class ShellLog {
  public:
    explicit ShellLog(std::filesystem::path path, WallClockMs clock = unix_time_ms);
    ShellLog(std::filesystem::path path, ShellLogOptions options);
    ShellLog(const ShellLog&) = delete;
    ShellLog& operator=(const ShellLog&) = delete;
    // Waits for a retention pass still running.
    ~ShellLog();

    void write(std::string_view level, std::string_view event, std::string_view message);
    const std::filesystem::path& path() const { return path_; }
    // After a failure while the lock was held, nothing more is written.
    bool broken() const;
    // Returns once no retention pass runs.
    void wait_for_retention_pass();

  private:
    void start_retention_pass(uint64_t now_ms);
    void run_retention_pass(uint64_t now_ms);

    std::filesystem::path path_;
    ShellLogOptions options_;
    std::mutex mutex_;
    std::condition_variable pass_done_;
    uint64_t last_prune_ms_ = 0;  // under mutex_
    bool pass_running_ = false;   // under mutex_
    std::atomic<bool> broken_{false};
};

}  // namespace halvoran::core

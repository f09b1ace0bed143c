// Runs of the command-line program for the web UI: the allow-list check, the arguments that only
// the shell may add (the state directory, the Disconnect deadline), the blocking run with both
// streams captured, and its log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace halvoran::cli {

// What one run of the program produced; `code` is absent when a signal ended it.
struct CliOutcome {
    std::optional<int32_t> code;
    std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
    std::string stderr_text;
};

inline constexpr std::string_view MANAGED_BY_VARIABLE = "HALVORAN_MANAGED_BY";
inline constexpr std::string_view MANAGED_BY_DESKTOP = "desktop-app";
inline constexpr std::chrono::milliseconds CLI_ACTION_POLL_MS{25};
inline constexpr uint64_t DISCONNECT_DEADLINE_MAX_MS = 600000;
inline constexpr std::string_view DESKTOP_ACTION_NOT_AFTER_FLAG =
    "--desktop-action-not-after-unix-ms";
inline constexpr std::string_view DISCONNECT_EXPIRED_TEXT =
    "the Desktop disconnect request expired; choose Disconnect again if you still want to "
    "disconnect";

struct CliActionRequest {
    std::optional<uint64_t> timeout_ms;  // as the web UI gave it; only for the expiry log line
    std::vector<std::string> args;       // final: the web UI's vector plus what the shell added
    std::filesystem::path sidecar;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The web UI's periodic status and region queries, which are not logged when they fail.
bool is_quiet_run(const std::vector<std::string>& args);

// Checks a Disconnect deadline and appends the not-after time (wall clock + timeout, in Unix
// milliseconds) to `args`; returns the monotonic deadline, or none without a timeout.
std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string>
desktop_action_deadline(std::vector<std::string>& args, std::optional<uint64_t> timeout_ms,
                        std::chrono::system_clock::time_point wall_now,
                        std::chrono::steady_clock::time_point monotonic_now);
std::expected<std::optional<std::chrono::steady_clock::time_point>, std::string>
desktop_action_deadline(std::vector<std::string>& args, std::optional<uint64_t> timeout_ms);

// The one vector that needs the state directory appended (the tunnel hand-off).
bool needs_state_directory(const std::vector<std::string>& args);

using StateDirectoryQuery = std::function<std::expected<std::string, std::string>()>;
// Appends "--state" and the directory to the one vector that needs it (the tunnel hand-off);
// every other vector is left alone and the query is not run.
std::expected<void, std::string> attach_state_directory(std::vector<std::string>& args,
                                                        const StateDirectoryQuery& query);

// A child spec for the program with HALVORAN_MANAGED_BY set for the child.
platform::ChildSpec managed_cli_spec(const std::filesystem::path& sidecar,
                                     std::vector<std::string> args);
CliOutcome outcome_from(const platform::ChildOutput& output);

// Blocking: one run with the request's arguments, killed at its deadline.
std::expected<CliOutcome, std::string> run_cli_action(const CliActionRequest& request);

// Where a started run's answer goes, exactly once.
using CliDone = std::function<void(std::expected<CliOutcome, std::string>)>;
// The same run, started at once and answered through `done` (platform::start_child_run): a run
// without a deadline is waited for by the event loop and answered on the main thread, one with
// a deadline on the blocking pool.
void start_cli_action(CliActionRequest request, CliDone done);

// Blocking: the whole `run_cli` path for a vector from the web UI (allow-list, state directory,
// deadline, sidecar, run). The caller runs it on the blocking pool.
std::expected<CliOutcome, std::string> run_cli_for_web_ui(const std::vector<std::string>& args,
                                                          std::optional<uint64_t> timeout_ms);
// The same with the program looked for in `executable_dir`.
std::expected<CliOutcome, std::string> run_cli_for_web_ui(
    const std::vector<std::string>& args, std::optional<uint64_t> timeout_ms,
    const std::filesystem::path& executable_dir);

// The whole `run_cli` path without blocking the caller: the checks and the arguments on the
// calling thread, then start_cli_action. The tunnel hand-off, whose state query blocks, runs
// whole on the blocking pool. A refusal is answered before this returns.
void start_cli_for_web_ui(std::vector<std::string> args, std::optional<uint64_t> timeout_ms,
                          CliDone done);
void start_cli_for_web_ui(std::vector<std::string> args, std::optional<uint64_t> timeout_ms,
                          const std::filesystem::path& executable_dir, CliDone done);

}  // namespace halvoran::cli

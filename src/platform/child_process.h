// Child processes started by absolute path from an argument vector, never through a shell:
// waited-for runs with both output streams captured, input fed or /dev/null, an optional deadline
// that kills the child's whole process group; detached children that are left running. On
// Windows (src/platform/win32) the null device is NUL, the group is a job object that holds
// everything the child starts, and every child gets CREATE_NO_WINDOW.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoran::platform {

struct ChildSpec {
    // Must be absolute; it is also the child's argv[0].
    std::filesystem::path program;
    // The arguments after the program name, passed as they are.
    std::vector<std::string> args;
    // Set in the child's copy of this process's environment only.
    std::vector<std::pair<std::string, std::string>> env_overrides;
    // Written whole to the child's standard input, which is then closed. Without it the child's
    // standard input is /dev/null.
    std::optional<std::string> input;
};

struct ChildRunOptions {
    // When it passes, the child's process group is killed and the run fails.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // How often a run with a deadline looks at the clock.
    std::chrono::milliseconds poll_interval{25};
};

struct ChildExit {
    // Absent when a signal ended the child.
    std::optional<int32_t> code;
    std::optional<int> signal;
};

struct ChildOutput {
    ChildExit exit;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

enum class ChildFailure {
    start,     // the program could not be started
    input,     // standard input could not be written whole (the child was still waited for)
    wait,      // waiting for the child or reading its output failed (the child was killed)
    deadline,  // the deadline passed (the child's process group was killed and reaped)
};

struct ChildError {
    ChildFailure kind;
    std::string message;  // the system's text
};

// Blocking. Standard output and standard error are read concurrently while the child runs, so a
// child that writes much to both cannot stall on a full pipe. Once the child has ended, what it
// left in the pipes is collected and the run is over, even when a grandchild still holds them.
// Every descriptor the run creates is close-on-exec and the child inherits none but its three
// standard streams; it runs in its own process group with default signal dispositions.
std::expected<ChildOutput, ChildError> run_child(const ChildSpec& spec,
                                                 const ChildRunOptions& options = {});

// Where a run's answer goes: called exactly once, with what run_child would have answered.
using ChildRunDone = std::function<void(std::expected<ChildOutput, ChildError>)>;

// Starts a run and returns at once. Where the event loop watches child processes and the run
// has neither input nor a deadline, the child is started here, its end is waited for by the
// event loop and its two output streams go to anonymous in-memory files that are read once it
// has ended, so the run holds no thread and `done` is called on the main thread. Every other
// run is run_child on the blocking pool, and `done` is called there. A run that cannot start
// may call `done` before this returns. The result is the same either way, apart from a
// grandchild that goes on writing after the child ended (run_child takes nothing of that, a
// watched run what has arrived when it reads).
void start_child_run(ChildSpec spec, ChildRunOptions options, ChildRunDone done);

struct MergedChildOutput {
    ChildExit exit;
    std::string output_bytes;  // standard output and standard error, in the order written
};

// Blocking. Both output streams go to one anonymous temporary file, so they are merged in the
// order the child wrote them and a child that writes much never waits for a reader; standard
// input is this process's own (`spec.input` is not used). Waits until the child has ended, then
// reads the file whole; a failed read leaves the output empty. Failing to make the file counts
// as a failed start.
std::expected<MergedChildOutput, ChildError> run_child_merged(const ChildSpec& spec);

// Starts a child in its own session with its standard streams on /dev/null and leaves it
// running; a background thread reaps it when it ends. Returns its process id.
std::expected<long, std::string> spawn_detached(const ChildSpec& spec);

// Starts a program that installs or removes this application (an update's installer, the
// uninstaller) and leaves it running. Such a program may ask for administrator rights in its
// manifest, which on Windows CreateProcessW refuses (ERROR_ELEVATION_REQUIRED): there it is
// started through the shell (ShellExecuteExW), which shows the system's consent prompt, with
// this process's environment and no redirected streams (`env_overrides` and `input` must be
// empty). A declined prompt is an error with the system's text. On POSIX it is spawn_detached.
std::expected<void, std::string> start_installer_program(const ChildSpec& spec);

// Starts the successor of a process that is about to end: in a session of its own, with this
// process's standard streams, and without copying this process first (posix_spawn), so a
// large process hands over quickly. Nothing here reaps it: once this process has ended, the
// system does. Returns its process id; a program that cannot be executed is an error.
std::expected<long, std::string> spawn_successor(const ChildSpec& spec);

// Starts a child that keeps this process's standard streams, session and process group, as a
// program started from a shell would, and returns its process id at once. The caller asks
// child_has_ended and finally calls release_child.
std::expected<long, std::string> start_child(const ChildSpec& spec);
// Without waiting: true once the child has ended (it is then reaped), false while it runs.
std::expected<bool, std::string> child_has_ended(long pid);
// Leaves a started child to itself: a background thread reaps it whenever it ends, so this
// process never waits for it. Harmless for a child already reaped.
void release_child(long pid);

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the shell. Idempotent;
// run_child and spawn_detached call it themselves.
void ignore_sigpipe();

// A write past the process's file-size limit (RLIMIT_FSIZE) must fail with EFBIG, so that the
// writer reports it (the update cache, the log), not end the shell. Called once at start-up,
// before any thread runs; the children started here get the default disposition back.
void ignore_file_size_signal();

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace halvoran::platform

// The shell mode: builds the application context on its own thread, assembles the application
// with its hooks and runs the event loop on the main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvoran::shell {

inline constexpr size_t CONTEXT_THREAD_STACK_BYTES = 8388608;  // 8 MiB
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;

// The run-event rule: an exit request without a code (the last window went away) is refused.
bool on_run_event_exit_requested(std::optional<int> code);

// The application restart could not start the new shell: logged; the shell keeps running.
void on_restart_failed(const std::string& error);

// A second start's forwarded arguments (program path first) and working directory.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

// Runs the shell; returns the process exit code.
int run(int argc, char** argv);

}  // namespace halvoran::shell

// Facts about processes: the running one's command line, executable and id, and a wait for
// another process to end that a reused id cannot fool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvoran::platform {

// The command line as the system gave it, the program path first; read anew on each call.
std::vector<std::string> command_line();
// False when the command line holds text that is not Unicode (on Windows, a lone half of a
// surrogate pair, which command_line() shows as U+FFFD). A POSIX command line is bytes and
// always counts as readable.
bool command_line_is_unicode();
// The absolute path this process was started from (empty when it cannot be read), as it was at
// the start: after an upgrade replaced the file there it still names that path, which then
// holds the new file. Whatever the shell starts or writes down by its own path takes this.
std::filesystem::path executable_path();
long process_id();
// Whether this process runs with rights it was lent rather than its own: started by pkexec
// (which leaves PKEXEC_UID) or as a set-user-ID or set-group-ID program. Never on Windows.
bool runs_with_lent_rights();

// One process, told apart from any later one that is given the same id: the id with the start
// time the system keeps for it (clock ticks since boot on Linux, the creation time on Windows).
struct ProcessIdentity {
    long pid = 0;
    uint64_t started = 0;
    bool operator==(const ProcessIdentity&) const = default;
};

// This process's identity; none when the system does not tell its start time.
std::optional<ProcessIdentity> own_process_identity();

// Waits until the process `identity` names has ended, at most `bound`, and answers whether it
// has. Its id held by a process that started at another time counts as ended: the one asked
// about is gone and the id was given again.
bool wait_for_process_exit(const ProcessIdentity& identity, std::chrono::milliseconds bound);

}  // namespace halvoran::platform

// What the start-up benchmark reads from /proc about a program and the processes it started:
// memory (PSS and private pages), CPU time and wake-ups. Each of these is independent of how busy
// the machine is, unlike times measured by the clock, so they compare well between runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// One process of a program's tree, in the role it plays.
enum class Role { ui, web, network, other };
const char* role_name(Role role);
// The role of a process by its command name (/proc/<pid>/comm): the engine's auxiliary
// processes by their names, the program itself as ui.
Role role_of(std::string_view comm, bool is_root);

struct ProcessSample {
    pid_t pid = 0;
    Role role = Role::other;
    std::string comm;
    double cpu_seconds = 0;           // user + system of all its threads, dead ones included
    double children_cpu_seconds = 0;  // of the children it has reaped (the program's runs)
    // Voluntary context switches per live thread: each is one sleep, so one wake-up after it.
    std::map<pid_t, uint64_t> thread_wakeups;
    // The threads' names (/proc/<pid>/task/<tid>/comm): "main" for the process's first thread,
    // "unnamed, in <kernel function it sleeps in>" for one that kept the process's own name.
    std::map<pid_t, std::string> thread_names;
};

// The process and every live descendant of it, each sampled once. Processes named `skip` (the
// command-line program's short runs) and their descendants are left out.
std::vector<ProcessSample> sample_tree(pid_t root, std::string_view skip);

// Parsers of the /proc texts, for a given text (tests) and for a live process.
struct StatFields {
    pid_t ppid = 0;
    uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
};
std::optional<StatFields> parse_stat(std::string_view text);
// The sum of the "Pss:" lines, or of the two "Private_" lines, of smaps_rollup, in KiB.
std::optional<uint64_t> parse_rollup_kib(std::string_view text, std::string_view key);
std::optional<uint64_t> parse_status_value(std::string_view text, std::string_view key);

// The "Pss:" of each mapping of an smaps text, summed by what is mapped: a file by its name
// without the folder ("libssl.so.3"), "[heap]" and the like as they stand, "anonymous" for
// mappings without a name. In KiB.
std::map<std::string, uint64_t> parse_pss_by_mapping(std::string_view smaps);

std::optional<uint64_t> pss_kib(pid_t pid);
std::map<std::string, uint64_t> pss_kib_by_mapping(pid_t pid);
std::optional<uint64_t> private_kib(pid_t pid);

// What changed in one process between two samples of it.
struct ProcessDelta {
    Role role = Role::other;
    double cpu_seconds = 0;
    double children_cpu_seconds = 0;
    uint64_t wakeups = 0;
    std::map<std::string, uint64_t> wakeups_by_thread;  // by thread name, as in ProcessSample
};
ProcessDelta delta(const ProcessSample& before, const ProcessSample& after);

std::string read_file(const std::string& path);

}  // namespace bench

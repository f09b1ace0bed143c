#include "platform/posix/process_children.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace halvoran::platform::posix {
namespace {

// The longest name the system keeps for a process (TASK_COMM_LEN less its terminating NUL).
constexpr size_t PROCESS_NAME_MAX = 15;

struct ChildFacts {
    std::string name;
    char state = 0;
    long parent = 0;
    uint64_t started = 0;  // field 22, clock ticks since boot
};

// /proc/<pid>/stat: the name in parentheses (field 2) may hold spaces and ")", so the fields
// after it are counted from the last ")".
bool read_child_facts(const std::string& pid_text, ChildFacts& facts) {
    std::ifstream in("/proc/" + pid_text + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto name_start = stat.find('(');
    const auto name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start)
        return false;
    facts.name = stat.substr(name_start + 1, name_end - name_start - 1);
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    if (!(fields >> facts.state >> facts.parent)) return false;
    // Fields 5 to 21 lie between the parent and the start time.
    for (int field = 5; field <= 21; ++field) {
        if (!(fields >> skipped)) return false;
    }
    return static_cast<bool>(fields >> facts.started);
}

}  // namespace

std::vector<ProcessIdentity> running_children_named(std::string_view name) {
    const std::string_view wanted = name.substr(0, PROCESS_NAME_MAX);
    const long self = static_cast<long>(::getpid());
    std::vector<ProcessIdentity> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid_text = entry->d_name;
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ChildFacts facts;
        if (!read_child_facts(pid_text, facts)) continue;  // ended meanwhile
        if (facts.parent != self || facts.name != wanted) continue;
        if (facts.state == 'Z' || facts.state == 'X') continue;
        children.push_back(ProcessIdentity{std::stol(pid_text), facts.started});
    }
    ::closedir(proc);
    return children;
}

}  // namespace halvoran::platform::posix

#include "platform/process_info.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/posix/started_executable.h"

namespace halvoran::platform {

bool command_line_is_unicode() { return true; }

std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

namespace {

const std::filesystem::path& started_executable() {
    static const std::filesystem::path path =
        posix::started_executable_path(posix::read_started_executable_facts());
    return path;
}

// Read while the process starts, before an upgrade can have replaced the file.
[[maybe_unused]] const std::filesystem::path& g_started_executable = started_executable();

}  // namespace

std::filesystem::path executable_path() {
    return started_executable();
}

long process_id() { return static_cast<long>(::getpid()); }

bool runs_with_lent_rights() {
    return ::getauxval(AT_SECURE) != 0 || std::getenv("PKEXEC_UID") != nullptr;
}

namespace {

// What /proc/<pid>/stat tells about a process: its state letter and its start time, field 22,
// in clock ticks since boot. The name in parentheses (field 2) may hold spaces and ")", so the
// fields are counted from the last ")".
struct StatFacts {
    char state = 0;
    uint64_t started = 0;
};

std::optional<StatFacts> read_stat(const std::string& pid_text) {
    std::ifstream in("/proc/" + pid_text + "/stat");
    std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    StatFacts facts;
    std::string skipped;
    if (!(fields >> facts.state)) return std::nullopt;
    // Fields 4 to 21 lie between the state and the start time.
    for (int field = 4; field <= 21; ++field) {
        if (!(fields >> skipped)) return std::nullopt;
    }
    if (!(fields >> facts.started)) return std::nullopt;
    return facts;
}

// Whether the id now names the process that started at `started` and has not ended yet. A
// process that cannot be read has ended (or never was); a zombie has ended too, waiting only
// for its parent to collect it.
bool still_running(const ProcessIdentity& identity) {
    const auto facts = read_stat(std::to_string(identity.pid));
    return facts && facts->started == identity.started && facts->state != 'Z' &&
           facts->state != 'X';
}

}  // namespace

std::optional<ProcessIdentity> own_process_identity() {
    const auto facts = read_stat("self");
    if (!facts) return std::nullopt;
    return ProcessIdentity{static_cast<long>(::getpid()), facts->started};
}

bool wait_for_process_exit(const ProcessIdentity& identity, std::chrono::milliseconds bound) {
    if (identity.pid <= 0) return true;
    const auto until = std::chrono::steady_clock::now() + bound;
    // A process descriptor becomes readable when its process ends; through syscall() since the
    // glibc 2.36 header declares pidfd_open without C linkage. It is opened before the start
    // time is compared: when the process holding the id then is the one asked about, the
    // descriptor is that process's, whatever becomes of the id afterwards.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(identity.pid), 0));
    if (fd < 0 && errno == ESRCH) return true;
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!still_running(identity)) {
        if (fd >= 0) ::close(fd);
        return true;
    }
    if (fd >= 0) {
        bool ended = false;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                ended = true;
                break;
            }
            if (ready < 0 && errno != EINTR) break;
        }
        ::close(fd);
        return ended || !still_running(identity);
    }
    // Without process descriptors: look again now and then.
    while (std::chrono::steady_clock::now() < until) {
        if (!still_running(identity)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return !still_running(identity);
}

}  // namespace halvoran::platform

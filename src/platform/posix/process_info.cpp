#include "platform/process_info.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fstream>
#include <iterator>
#include <system_error>

namespace halvoran::platform {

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

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : path;
}

long process_id() { return static_cast<long>(::getpid()); }

bool wait_for_parent_exit(std::chrono::milliseconds bound) {
    const pid_t parent = ::getppid();
    if (parent <= 1) return true;
    const auto until = std::chrono::steady_clock::now() + bound;
    // A process descriptor of the parent becomes readable when it ends; through syscall() since
    // the glibc 2.36 header declares pidfd_open without C linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (fd < 0 && errno == ESRCH) return true;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready > 0) {
                ::close(fd);
                return true;
            }
            if (ready < 0 && errno != EINTR) break;
        }
        ::close(fd);
        return ::getppid() != parent;
    }
    // Without process descriptors: an orphan gets a new parent.
    while (std::chrono::steady_clock::now() < until) {
        if (::getppid() != parent) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ::getppid() != parent;
}

}  // namespace halvoran::platform

/*
 * Gathers what the system says about the running executable and picks from it the path to report.
 * The chooser judges a plain struct of facts without touching the file system, so it gives the
 * same answer for the same facts. The program name given to exec and the install root are read
 * only when the link does not lead to the running file.
 */
#include "platform/posix/started_executable.h"

#include <sys/auxv.h>
#include <sys/stat.h>

#include <system_error>

#include "platform/elevation.h"

namespace halvoran::platform::posix {

namespace fs = std::filesystem;

fs::path started_executable_path(const StartedExecutableFacts& facts) {
    if (facts.link_names_running_file && !facts.running_link.empty()) return facts.running_link;
    if (facts.started_as.empty() || !facts.install_root) return {};
    // The parent must equal the root itself: with the root /usr/lib/app, /usr/lib/app/shell counts
    // and /usr/lib/app/bin/shell does not.
    if (facts.started_as.parent_path() != *facts.install_root) return {};
    return facts.started_as;
}

StartedExecutableFacts read_started_executable_facts() {
    StartedExecutableFacts facts;
    std::error_code ec;
    facts.running_link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) facts.running_link.clear();
    // stat() of the link itself reaches the running file, even once no name is left for it.
    struct stat running {};
    struct stat named {};
    facts.link_names_running_file =
        !facts.running_link.empty() && ::stat("/proc/self/exe", &running) == 0 &&
        ::stat(facts.running_link.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino;
    if (facts.link_names_running_file) return facts;

    // getauxval gives 0 when there is no such entry; started_as then stays empty.
    if (const auto* exec_name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
        std::error_code no_folder;
        const auto absolute = fs::absolute(exec_name, no_folder);
        if (!no_folder) {
            if (auto resolved = canonical_path(absolute)) facts.started_as = std::move(*resolved);
        }
    }
    if (auto root = machine_install_root()) {
        if (auto resolved = canonical_path(*root)) facts.install_root = std::move(*resolved);
    }
    return facts;
}

}  // namespace halvoran::platform::posix

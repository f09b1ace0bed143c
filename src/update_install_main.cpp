// The root side of a Linux update, `halvoran-update-install STAGING`: the one program that the
// administrator prompt (pkexec, with the package's own polkit action) runs for an update
// (updater/linux/package_install.h). It reads nothing of the environment it was given but
// PKEXEC_UID, and puts its process into a fixed state before it looks at anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "build_settings.h"
#include "platform/elevation.h"
#include "updater/linux/package_install.h"
#include "updater_build.h"

namespace {

namespace fs = std::filesystem;
using namespace halvoran;

constexpr int USAGE_EXIT_CODE = 2;

int refuse(const char* reason) {
    std::fprintf(stderr, "%s\n", reason);
    return updater::PACKAGE_REFUSED;
}

// A set-user-ID or pkexec'd program may be started with its standard streams closed; a file it
// opens must not become one of them.
void keep_standard_streams_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) std::_Exit(1);
    }
}

// This program is the one in the install root, and only root can change it or any folder
// above it.
std::expected<void, std::string> own_install() {
    std::error_code ec;
    const auto running = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("the path of this program cannot be read: " + ec.message());
    const auto expected =
        fs::path(build::INSTALL_ROOT) / std::string(updater::UPDATE_INSTALL_PROGRAM_NAME);
    const auto resolved = fs::canonical(expected, ec);
    if (ec || resolved != running)
        return std::unexpected("updates install only through " + expected.string() +
                               "; this program runs from " + running.string());
    const uint32_t root_only[] = {0};
    return platform::check_administrator_owned(running, root_only);
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_streams_open();
    // A reader that went away must not end the install half-way with SIGPIPE; the package tool
    // gets every signal's default back.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_DFL);
    if (argc != 2) {
        std::fputs("usage: halvoran-update-install STAGING (the installer process runs it)\n",
                   stderr);
        return USAGE_EXIT_CODE;
    }
    const auto caller = updater::parse_caller_uid(std::getenv("PKEXEC_UID"));
    if (::geteuid() != 0 || ::getuid() != 0 || !caller)
        return refuse(
            "halvoran-update-install runs only as root, started by the administrator "
            "prompt (pkexec)");
    // Out of the asking terminal's reach before anything is looked at: Ctrl+C or a closed
    // terminal must not end the package tool half-way or leave the root-only copy behind.
    const updater::RootSideSystem defaults;
    return updater::run_apart_from_terminal(defaults.private_root, [&](const fs::path& folder) {
        // The caller's limits, mask and nice value do not carry over.
        ::umask(022);
        if (auto limits = updater::use_package_tool_limits(); !limits)
            return refuse(limits.error().c_str());
        if (::chdir("/") != 0) return refuse("cannot change to the folder /");

        updater::RootSideSystem system;
        system.own_install = own_install;
        system.config_json = updater::UPDATER_CONFIG_JSON;
        system.architecture = build::PACKAGE_ARCHITECTURE;
        system.lock_wait = std::chrono::seconds(build::PACKAGE_LOCK_WAIT_SECONDS);
        system.private_folder = folder;
        return updater::install_staged_package(argv[1], *caller, system);
    });
}

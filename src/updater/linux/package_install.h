// The root side of a Linux update: `halvoran-update-install STAGING`, the one program that the
// administrator prompt runs for an update (src/update_install_main.cpp). It takes the staged
// package and its signature text from the asking user's staging folder, copies the package into
// a folder only root can change, verifies that copy's minisign signature against the compiled-in
// key, reads its control fields and installs it with apt only when it is our package, of this
// build's architecture and newer than the installed one. It writes its reason to standard error
// when it installs nothing; the installer process (updater/linux/update_installer.h) shows it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::updater {

// Exit codes of the root side (never pkexec's own 126 and 127).
inline constexpr int PACKAGE_INSTALLED = 0;
inline constexpr int PACKAGE_REFUSED = 3;         // not one we install: nothing was changed
inline constexpr int PACKAGE_INSTALL_FAILED = 4;  // ours, but the package tool did not install it

inline constexpr std::string_view PACKAGE_NAME = "halvoran-desktop";
// The root side's file name beside the shell in the install root.
inline constexpr std::string_view UPDATE_INSTALL_PROGRAM_NAME = "halvoran-update-install";

// How a program the root side ran came to its end.
struct ToolExit {
    std::optional<int> code;  // absent when a signal ended it
    std::optional<int> signal;
};
struct ToolRun {
    ToolExit exit;
    std::string output;  // standard output and standard error, in the order written
};

// What the root side needs of the machine; update_install_main.cpp gives the real one, tests
// their own programs and folders.
struct RootSideSystem {
    // Nothing when this program is the one in the install root that only root can change.
    std::function<std::expected<void, std::string>()> own_install;
    std::string_view config_json;  // the compiled-in configuration that holds the key
    std::string architecture;      // this build's Debian architecture
    // Where the root-only copy is made (a fresh folder inside it).
    std::filesystem::path private_root = "/tmp";
    std::filesystem::path dpkg = "/usr/bin/dpkg";
    std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
    std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    // How long apt waits for another package tool to let go of the package system.
    std::chrono::seconds lock_wait{120};
};

// The uid that PKEXEC_UID names: decimal digits only, no sign, within uid_t; none otherwise.
std::optional<uid_t> parse_caller_uid(const char* text);

// The environment every package tool gets, whatever this process was given.
std::vector<std::string> package_tool_environment();

// Runs `program` with `args` in the fixed state of a package tool: the fixed environment, umask
// 022, the default signal dispositions, resource limits that let an install finish, the
// working folder "/", standard input on /dev/null and both output streams in one buffer that
// never fills. Waits until it has ended. The error is the system's text when it cannot start.
std::expected<ToolRun, std::string> run_package_tool(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

// Sets this process's own resource limits to those of a package tool (as root: raised as far as
// an install needs). The error says why the file-size limit stays: an install under it would
// end half-way, with the package neither old nor new.
std::expected<void, std::string> use_package_tool_limits();

// `text` without spaces, tabs and line ends at either end: a package tool's words, and the root
// side's, as they are shown.
std::string trimmed(std::string_view text);

// "apt-get ended with exit code 100", "apt-get was ended by signal 9 (SIGKILL)".
std::string describe_tool_end(std::string_view tool, const ToolExit& exit);

// The lines of apt's output that say why it installed nothing: its errors and the unmet
// dependencies, joined by "; "; the last line that says anything when there are none.
std::string apt_failure_reason(std::string_view output);

// The whole root side for a caller (PKEXEC_UID) and a staging folder; answers the exit code.
int install_staged_package(const std::filesystem::path& staging, uid_t caller,
                           const RootSideSystem& system);

}  // namespace halvoran::updater

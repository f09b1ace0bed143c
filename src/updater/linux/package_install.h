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
// A signed package that is not one to install here (another package, another architecture, or
// not newer than the installed version): nothing was changed, and the same package will be
// refused again, so the shell does not offer it again (updater/refused_offer.h).
inline constexpr int PACKAGE_NOT_FOR_THIS_INSTALL = 5;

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
    // Where the root-only copy is made (a fresh folder inside it), unless `private_folder`
    // names one already made for this install (mode 0700, root's), which is used instead.
    std::filesystem::path private_root = "/tmp";
    std::filesystem::path private_folder;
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
// dependencies, joined by "; "; the last line that says anything when there are none. The
// lines apt writes while it waits for another package tool's lock are no reason.
std::string apt_failure_reason(std::string_view output);

// Whether apt gave up waiting for another package tool's lock ("E:" lines only: the lines it
// writes while it waits are progress), and the holder it named last ("process 4242 (apt-get)"),
// empty when it named none.
struct AptLockFailure {
    std::string holder;
};
std::optional<AptLockFailure> apt_lock_failure(std::string_view output);

// How dpkg holds our package, from `dpkg-query`'s ${db:Status-Abbrev} and ${Version}: the
// version to compare an update with, or the refusal. A package that an earlier install left
// half-way (unpacked, half-installed, half-configured, waiting for triggers) is mended by
// installing the next one over it; a held one, or one that is not installed, is refused.
struct InstalledPackage {
    std::string version;
    bool whole = true;  // "ii": nothing left to mend
};
std::expected<InstalledPackage, std::string> installed_package_state(std::string_view status,
                                                                     std::string_view version);

// The root side's own process leaves the asking terminal for good: `work` runs in a child in a
// session of its own, which no key press or hang-up of that terminal reaches, while this
// process waits for it, unmoved by those signals, and answers its exit code. The private folder
// is made first (mode 0700) and removed once the child has ended, however it ended, so no
// root-only copy of a package is left behind.
int run_apart_from_terminal(const std::filesystem::path& private_root,
                            const std::function<int(const std::filesystem::path&)>& work);

// The whole root side for a caller (PKEXEC_UID) and a staging folder; answers the exit code.
int install_staged_package(const std::filesystem::path& staging, uid_t caller,
                           const RootSideSystem& system);

}  // namespace halvoran::updater

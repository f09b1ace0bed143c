// The two processes that install a Linux update after the shell has handed over
// (platform/posix/deb_installer.h):
// - the installer process, as the user: asks through the administrator prompt for the root
//   side, logs how that ended, removes the staging directory and starts the installed shell
//   with the old shell's arguments, so the new one takes the hand-offs (or the old one comes
//   back when nothing was installed);
// - the root side: copies the staged package into a folder only root can write, verifies that
//   copy's minisign signature against the compiled-in key itself, and installs it with dpkg.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::updater {

// Exit codes of the root side.
inline constexpr int PACKAGE_INSTALLED = 0;
inline constexpr int PACKAGE_REFUSED = 3;         // not ours, unreadable or not signed by our key
inline constexpr int PACKAGE_INSTALL_FAILED = 4;  // dpkg did not install it

struct PackageInstallSeams {
    // Nothing when this process is the per-machine install (the elevated worker's rule).
    std::function<std::expected<void, std::string>()> machine_install;
    std::string_view config_json;  // the compiled-in configuration that holds the key
    // Where the root-only copy is made (a fresh 0700 directory inside it).
    std::filesystem::path private_root = "/tmp";
    std::filesystem::path dpkg = "/usr/bin/dpkg";
};

// The root side: the staging directory holds the package and its signature text. Writes its
// reason to standard error on failure (the installer process logs it).
int install_staged_package(const std::filesystem::path& staging, const PackageInstallSeams& seams);
int install_staged_package(const std::filesystem::path& staging);

// The installer process (the body of its mode); returns its exit code, 0 when the update was
// installed.
int run_update_installer(const std::filesystem::path& staging,
                         const std::vector<std::string>& shell_args);

}  // namespace halvoran::updater

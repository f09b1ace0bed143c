// The installer process of a Linux update, as the user (the shell's `--halvoran-update-installer`
// mode, started by the shell's hand-over, platform/posix/deb_installer.h): it asks through the
// administrator prompt for the root side (updater/linux/package_install.h), says why when the
// update was refused or failed, removes the staging folder, ends any shell still running in
// the session and starts the installed shell with the old shell's arguments, so that the one
// that runs is the installed one and takes the hand-off files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/message_dialog.h"

namespace halvoran::updater {

struct RootSideOutcome {
    enum class Kind {
        installed,
        declined,
        // The package is not one to install here (not newer, not ours): refused again if asked.
        not_for_this_install,
        // The session has no administrator prompt (no polkit authentication agent runs in it,
        // and pkexec has no terminal to ask in): the user may install the package by hand.
        no_prompt,
        not_installed,
    } kind = Kind::not_installed;
    // Why nothing was installed, in the words of the root side or of the prompt.
    std::string reason;
};

// How the prompt and the root side ended (run_elevated_copy's answer).
RootSideOutcome classify_root_side_exit(
    const std::expected<platform::ElevatedCopyExit, std::string>& exit);

// The message the installer process shows when an update was not installed, in the shell's
// language. For `no_prompt`, `package` is the staged package that the user may install by hand.
platform::MessageDialog update_failure_dialog(const RootSideOutcome& outcome,
                                              const std::filesystem::path& package, bool chinese);

// The version in a staging folder's name ("Halvoran-<version>-updater-XXXXXX"); empty when the
// name is not of that form.
std::string staged_version(const std::filesystem::path& staging);

// The body of the installer process's mode; returns its exit code, 0 when the update was
// installed.
int run_update_installer(const std::filesystem::path& staging,
                         const std::vector<std::string>& shell_args);

}  // namespace halvoran::updater

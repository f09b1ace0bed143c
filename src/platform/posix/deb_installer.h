// The Linux self-update through the Debian package: the verified package is moved (or, from
// another file system, copied) into a fresh private staging directory of the user's cache and
// its signature written beside it, then this shell hands over
// to an installer process of its own executable and ends. That process asks for administrator
// rights through pkexec (the polkit prompt of the administrator actions); the root side checks
// the package again and installs it with dpkg (updater/linux/package_install.h). Only the
// per-machine install can update itself this way.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace halvoran::platform {

inline constexpr std::string_view STAGED_PACKAGE_NAME = "halvoran-desktop.deb";
inline constexpr std::string_view STAGED_SIGNATURE_NAME = "halvoran-desktop.deb.sig";
// A minisign signature text is a few hundred bytes; the feed's base64 of it a little more.
inline constexpr std::size_t STAGED_SIGNATURE_MAX_BYTES = 64 * 1024; /* 64 KiB */

// The installer process's command line after the program: the mode flag, the staging
// directory, then the shell's own arguments for the shell it starts afterwards.
std::vector<std::string> update_installer_arguments(const std::filesystem::path& staging,
                                                    const std::vector<std::string>& shell_args);

class DebInstaller final : public UpdateInstaller {
  public:
    struct Seams {
        // Where staging directories are made (updater_staging_dir()).
        std::function<std::optional<std::filesystem::path>()> staging_root;
        // Nothing when the running shell is the per-machine install that the package owns.
        std::function<std::expected<void, std::string>()> installed_shell;
        // The running executable (the installer process is a copy of it).
        std::function<std::filesystem::path()> executable;
        // Starts the installer process and ends this process (Application::hand_over_to).
        std::function<std::expected<void, std::string>(const std::string& program,
                                                       const std::vector<std::string>& args)>
            hand_over;
    };

    explicit DebInstaller(Seams seams);

    std::expected<void, std::string> check_installable() override;
    // The verified cache file is moved into the staging directory, not written again.
    bool takes_package_file() const override { return true; }
    std::expected<InstallHandover, std::string> install(const InstallRequest& request) override;

  private:
    Seams seams_;
};

// The per-machine install rule of the administrator actions, for the running executable: it is
// the shell in the configured install root, and that folder and every one above it belong to
// the administrator.
std::expected<void, std::string> running_shell_is_machine_install();

}  // namespace halvoran::platform

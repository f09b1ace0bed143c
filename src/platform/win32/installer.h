// The update's hand-off to the installer on Windows: the verified package is written to a
// staging folder of its own in the user's temporary folder ("Halvoran-…-updater-…", which the
// start-up clean-up removes once the installer has replaced the shell) and started with the
// installer command line; then this process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace halvoran::platform::win32 {

inline constexpr std::wstring_view STAGED_INSTALLER_NAME = L"Halvoran-setup.exe";

class Win32Installer final : public UpdateInstaller {
  public:
    using StagingRoot = std::function<std::optional<std::filesystem::path>()>;
    // Starts the installer with its command line and ends this process
    // (Application::hand_over_to); returns only when it could not start it.
    using HandOver = std::function<std::expected<void, std::string>(
        const std::filesystem::path& program, const std::vector<std::string>& args)>;

    Win32Installer(StagingRoot staging_root, HandOver hand_over);

    std::expected<void, std::string> check_installable() override;
    std::expected<InstallHandover, std::string> install(const InstallRequest& request) override;

  private:
    StagingRoot staging_root_;
    HandOver hand_over_;
};

// A new folder "Halvoran-<process id>-updater-<six random letters and digits>" in `root`, made
// by this call (a name that already exists is never reused).
std::expected<std::filesystem::path, std::string> make_staging_folder(const std::filesystem::path& root);

}  // namespace halvoran::platform::win32

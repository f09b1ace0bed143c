// The update's install operation behind the platform seam: a package whose signature the
// updater has already verified goes to the platform's installer, which takes over from this
// process. Windows starts the installer; Linux installs the Debian package through an installer
// process that asks for administrator rights.
// Tests put a recording installer in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvoran::platform {

struct InstallRequest {
    std::span<const uint8_t> package;  // verified; held in memory only
    // The offer's version and its signature text exactly as the feed gave it, for an installer
    // that checks the package again on its own side.
    std::string version;
    std::string signature;
    // This shell's own arguments, without the program path: the successor gets them again.
    std::vector<std::string> shell_args;
    // The offer's own installer arguments ("/HALVORAN_RESTORE_TUNNEL=1" when the tunnel is to be
    // restored), placed last on an installer's command line.
    std::vector<std::string> installer_arguments;
    bool restore_tunnel = false;
};

// The command line a Windows installer is started with: "/P", "/R", "/UPDATE", "/ARGS", the
// shell's own arguments, then the offer's installer arguments.
std::vector<std::string> installer_command_line(const InstallRequest& request);

enum class InstallHandover : uint8_t {
    process_ends,  // the successor runs and this process is ending with code 0
    returned,      // installed on a platform where installing does not end the process
};

class UpdateInstaller {
  public:
    virtual ~UpdateInstaller() = default;
    // Whether a package could be installed here at all; asked before the verified package
    // leaves the update cache, so a refusal keeps it for the next attempt.
    virtual std::expected<void, std::string> check_installable() = 0;
    // The platform's own error text on failure; the caller shows its own.
    virtual std::expected<InstallHandover, std::string> install(const InstallRequest& request) = 0;
};

// The installer of this platform; `use_update_installer` replaces it (tests), null restores it.
UpdateInstaller& update_installer();
void use_update_installer(UpdateInstaller* installer);

// Where the updater stages installers and where the start-up clean-up looks for their
// leftovers. On Linux a private directory of the user's cache, never the shared /tmp. Absent
// when the cache directory is unknown. Nothing here creates it.
std::optional<std::filesystem::path> updater_staging_dir();

}  // namespace halvoran::platform

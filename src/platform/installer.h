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

#include "core/regular_file.h"

namespace halvoran::platform {

// The verified package as the file it was checked from, for an installer that takes a file
// (UpdateInstaller::takes_package_file): `file` is open for reading and is the very file the
// signature check read; `path` is where it lies (the update cache), from where the installer
// may move it into a place of its own.
struct VerifiedPackageFile {
    std::filesystem::path path;
    const core::FileDescriptor* file = nullptr;
};

struct InstallRequest {
    // Verified; held in memory only. Empty for an installer that takes a file: `package_file`.
    std::span<const uint8_t> package;
    std::optional<VerifiedPackageFile> package_file;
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
    // Whether install() takes the verified package as its file (InstallRequest::package_file)
    // rather than as bytes in memory: the package is then neither read into memory nor written
    // again, and the file is gone from the update cache once install() has succeeded.
    virtual bool takes_package_file() const { return false; }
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

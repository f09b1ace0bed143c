/*
 * Hands out the platform's installer unless a replacement is set, and builds a Windows installer's
 * argument list.
 */
#include "platform/installer.h"

#include <atomic>

namespace halvoran::platform {

// The backend's own installer, defined beside the backend.
UpdateInstaller& platform_update_installer();

namespace {
// Borrowed, never deleted here: a replacement must outlive every use of the reference handed out.
std::atomic<UpdateInstaller*> g_replacement{nullptr};
}

UpdateInstaller& update_installer() {
    if (auto* replacement = g_replacement.load(std::memory_order_acquire)) return *replacement;
    return platform_update_installer();
}

void use_update_installer(UpdateInstaller* installer) {
    g_replacement.store(installer, std::memory_order_release);
}

// Shell arguments {"a"} and installer arguments {"/X=1"} give /P /R /UPDATE /ARGS a /X=1.
std::vector<std::string> installer_command_line(const InstallRequest& request) {
    std::vector<std::string> line{"/P", "/R", "/UPDATE", "/ARGS"};
    line.insert(line.end(), request.shell_args.begin(), request.shell_args.end());
    line.insert(line.end(), request.installer_arguments.begin(), request.installer_arguments.end());
    return line;
}

}  // namespace halvoran::platform

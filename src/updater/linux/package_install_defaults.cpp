// The root side with this machine's install check and the key compiled into this executable;
// a file of its own, so that tests of the root side link without the embedded configuration.
#include "app/embedded_assets.h"
#include "cli/install_check.h"
#include "updater/linux/package_install.h"

namespace halvoran::updater {

int install_staged_package(const std::filesystem::path& staging) {
    PackageInstallSeams seams;
    seams.machine_install = []() -> std::expected<void, std::string> {
        auto install = cli::check_machine_install();
        if (!install) return std::unexpected(install.error());
        return {};
    };
    seams.config_json = app::EMBEDDED_CONFIG_JSON;
    return install_staged_package(staging, seams);
}

}  // namespace halvoran::updater

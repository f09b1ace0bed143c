// The Windows build's update service until its feed transfers exist there: every check answers
// that updates are not available, so the commands that use it fail with a text instead of the
// shell failing to build. Linked only while src/updater/update_service.cpp is left out.
#include "updater/update_service.h"

namespace halvoran::updater {
namespace {
constexpr std::string_view UNAVAILABLE = "updates are not available in this Windows build yet";
}

UpdaterConfig compiled_in_updater_config() {
    return UpdaterConfig{};
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

std::expected<void, std::string> UpdaterBuilder::set_endpoints(std::vector<std::string>) {
    return std::unexpected(std::string(UNAVAILABLE));
}

void UpdaterBuilder::add_installer_argument(std::string argument) {
    installer_arguments_.push_back(std::move(argument));
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
    return std::unexpected(std::string(UNAVAILABLE));
}

UpdaterBuilder updater_builder(const UpdaterConfig& config) {
    return UpdaterBuilder(config);
}

CheckAnswer Updater::check(std::chrono::steady_clock::time_point) const {
    return std::unexpected(CheckFailure{false, std::string(UNAVAILABLE)});
}

bool parses_as_url(std::string_view) {
    return false;
}

}  // namespace halvoran::updater

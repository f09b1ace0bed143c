/*
 * Reads and changes whether the program starts at login, through the platform's login item
 * service. After a successful change the answer is read back from the service rather than copied
 * from the request, so it shows the state that really holds.
 */
#include "cli/login_item.h"

#include <fmt/format.h>

namespace halvoran::cli {

std::expected<core::LaunchAtLoginState, std::string> query_login_item(platform::LoginItemService& service) {
    auto enabled = service.is_enabled();
    if (!enabled) return std::unexpected(enabled.error());
    return core::LaunchAtLoginState{*enabled};
}

std::expected<core::LaunchAtLoginState, std::string> set_launch_at_login(platform::LoginItemService& service,
                                                                         bool enabled) {
    if (!enabled) {
        if (auto disabled = service.disable(); !disabled) return std::unexpected(disabled.error());
        return query_login_item(service);
    }
    if (auto done = service.enable(); !done) return std::unexpected(done.error());
    // Enabling counts only once the item has also been normalized. If that fails, the item just
    // enabled is disabled again, and the call still answers an error even when this rollback
    // works. If the rollback fails too, both messages are given, since the item may then still be
    // there.
    if (auto normalized = service.normalize(); !normalized) {
        if (auto rolled_back = service.disable(); !rolled_back) {
            return std::unexpected(fmt::format("normalizing the login item failed ({}); rollback also failed ({})",
                                               normalized.error(), rolled_back.error()));
        }
        return std::unexpected(
            fmt::format("normalizing the login item failed and was rolled back: {}", normalized.error()));
    }
    return query_login_item(service);
}

}  // namespace halvoran::cli

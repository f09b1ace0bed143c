// The "Launch Halvoran at login" commands: enabling through the platform's login-item service,
// rewriting the entry so it starts this executable quoted with the background flag, and undoing
// the enabling when that rewrite fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/login_item.h"
#include "services/result_records.h"

namespace halvoran::cli {

inline constexpr std::string_view LOGIN_ITEM_NAME = "Halvoran";
inline constexpr std::string_view LOGIN_ITEM_ARGUMENT = "--halvoran-background";

std::expected<core::LaunchAtLoginState, std::string> query_login_item(platform::LoginItemService& service);
std::expected<core::LaunchAtLoginState, std::string> set_launch_at_login(platform::LoginItemService& service,
                                                                         bool enabled);

}  // namespace halvoran::cli

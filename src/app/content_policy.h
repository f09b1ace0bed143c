// The content security policy as served: the configured policy amended with the hash of the
// embedded script module and a style nonce that is new on every page load.
#pragma once

#include <string>
#include <string_view>

namespace halvoran::app {

std::string amend_content_policy(std::string_view policy, std::string_view script_hash,
                                 std::string_view style_nonce);

// The page with its nonce placeholder replaced by `style_nonce` (every occurrence).
std::string fill_style_nonce(std::string page, std::string_view style_nonce);

}  // namespace halvoran::app

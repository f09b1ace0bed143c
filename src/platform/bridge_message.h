// Reading one message of the page's bridge: the JSON text {"cmd": <name>, "args": {...}} that the
// page posts for every native call. The text is read once, under a size and a nesting limit,
// before anything else sees it; whatever the page sends, the answer is a message or a text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvoran::platform {

// The largest argument the web UI sends is a feedback text of 4096 UTF-8 bytes, at most six
// times that once escaped as JSON; 256 KiB leaves room for every call and refuses floods.
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_BYTES = 256 * 1024; /* 256 KiB */
// Open arrays and objects, the message's own object included. The deepest call the web UI makes
// is 3 (a channel reference inside the arguments).
inline constexpr std::size_t MAX_BRIDGE_MESSAGE_DEPTH = 64;

struct BridgeMessage {
    std::string command;
    nlohmann::json args;  // always an object: an absent or null "args" reads as {}
};

// Keys other than "cmd" and "args" are ignored. Texts of the refusals: "malformed native call:
// …" (over the size limit, not valid JSON or UTF-8, a repeated key, nested too deeply, not an
// object, "cmd" missing or not a text) and "native command arguments must be an object".
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

}  // namespace halvoran::platform

#include "platform/bridge_message.h"

#include <utility>

#include <fmt/format.h>

#include "core/strict_json.h"

namespace halvoran::platform {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    if (text.size() > MAX_BRIDGE_MESSAGE_BYTES) {
        return std::unexpected(
            fmt::format("malformed native call: longer than {} bytes", MAX_BRIDGE_MESSAGE_BYTES));
    }
    // The JSON reader takes a NUL byte for the end of the text and would ignore what follows;
    // valid JSON has none outside escapes, so a message with one is refused whole.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected("malformed native call: not valid JSON");
    }
    auto document = core::parse_without_repeated_keys(text, MAX_BRIDGE_MESSAGE_DEPTH);
    if (!document) return std::unexpected("malformed native call: " + document.error());
    if (!document->is_object()) return std::unexpected("malformed native call: not an object");

    auto cmd = document->find("cmd");
    if (cmd == document->end() || !cmd->is_string()) {
        return std::unexpected("malformed native call: `cmd` must be a text");
    }
    BridgeMessage message{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
    if (auto args = document->find("args"); args != document->end() && !args->is_null()) {
        if (!args->is_object())
            return std::unexpected("native command arguments must be an object");
        message.args = std::move(*args);  // a move: nothing of the page's text is copied deeply
    }
    return message;
}

}  // namespace halvoran::platform

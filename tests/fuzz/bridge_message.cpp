// The bridge's reading of a page message, {"cmd": <name>, "args": {...}}, and the call it makes
// of it on its way to the dispatcher.
#include <cstddef>
#include <cstdint>

#include "command_checks.h"
#include "core/strict_json.h"
#include "fuzz_support.h"
#include "platform/bridge_message.h"

using namespace halvoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto message = platform::parse_bridge_message(text);
    if (!message) {
        const auto& error = message.error();
        FUZZ_CHECK(error.starts_with("malformed native call: ") ||
                   error == "native command arguments must be an object");
        return 0;
    }
    // Only a text within both limits, with no NUL byte, and strict JSON is read.
    FUZZ_CHECK(text.size() <= platform::MAX_BRIDGE_MESSAGE_BYTES);
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    const auto document =
        core::parse_without_repeated_keys(text, platform::MAX_BRIDGE_MESSAGE_DEPTH);
    FUZZ_CHECK(document.has_value() && document->is_object());
    FUZZ_CHECK(document->at("cmd") == message->command);
    FUZZ_CHECK(message->args.is_object());
    const auto args = document->find("args");
    if (args == document->end() || args->is_null()) {
        FUZZ_CHECK(message->args.empty());
    } else {
        FUZZ_CHECK(*args == message->args);
    }

    fuzz::check_command_call(message->command, message->args);
    return 0;
}

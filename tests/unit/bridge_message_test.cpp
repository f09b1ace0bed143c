/*
 * Runs raw message texts through `parse_bridge_message` and compares either the command and its
 * arguments or the exact error text. Small helpers build messages of a chosen nesting depth or
 * byte size, so both limits are tested at the last accepted value and the first refused one. A
 * single loop walks the table, and an empty expected error marks a message that must be read.
 */
#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <string>
#include <vector>

using halvoran::platform::MAX_BRIDGE_MESSAGE_BYTES;
using halvoran::platform::parse_bridge_message;
using nlohmann::json;

namespace {

using halvoran::testing::repeated;

// A call whose whole message nests `depth` levels: the message's object, its "args" object and
// arrays inside "args".
std::string nested_call(size_t depth) {
    // The message object and the outer "args" object use two levels, so depth 64 needs 62 arrays.
    // The depth must be at least 3: 2 leaves the inner "args" without a value, and less wraps the
    // unsigned subtraction.
    const size_t arrays = depth - 2;
    return R"({"cmd":"run_cli","args":{"args":)" + repeated("[", arrays) + repeated("]", arrays) +
           "}}";
}

// A valid call of exactly `size` bytes: the padding is its text argument.
constexpr std::string_view SIZED_HEAD = R"({"cmd":"submit_feedback","args":{"content":")";
// Closes the text, the "args" object and the message. It must stay in step with what the head
// opens, or the sized messages stop being valid JSON.
constexpr std::string_view SIZED_TAIL = R"("}})";
// Head and tail take 44 + 3 = 47 bytes, so a message of 262144 bytes carries 262097 bytes of
// padding. A size under 47 would wrap around. The letter x needs no escape in JSON, so one
// character of padding is one byte of message.
std::string padding_of(size_t size) {
    return std::string(size - SIZED_HEAD.size() - SIZED_TAIL.size(), 'x');
}
std::string call_of_size(size_t size) {
    return std::string(SIZED_HEAD) + padding_of(size) + std::string(SIZED_TAIL);
}

// A row that gives no `args` expects an empty object, which is how the cases with absent and null
// arguments state that both are read as "no arguments".
struct MessageCase {
    const char* label;
    std::string text;
    std::string error;  // empty: the message is read
    std::string command = {};
    json args = json::object();
};

}  // namespace

TEST(BridgeMessage, ReadsCallsAndRefusesEverythingElse) {
    // The 90,000 unclosed arrays are broken JSON too, yet this error is expected for them: the
    // depth limit must take effect while the text is being read, not after a complete parse.
    const std::string deep_error = "malformed native call: nested deeper than 64 levels";
    // Also covers bad UTF-8, lone surrogates and NUL bytes. The NUL rows are joined as
    // `std::string`, since a C string would end at the NUL and hide the bytes behind it.
    const std::string not_json = "malformed native call: not valid JSON";
    const std::string no_cmd = "malformed native call: `cmd` must be a text";
    const std::string args_error = "native command arguments must be an object";
    const std::vector<MessageCase> cases = {
        {"a call",
         R"({"cmd":"set_tray_state","args":{"state":"connected"}})",
         "",
         "set_tray_state",
         {{"state", "connected"}}},
        {"args absent", R"({"cmd":"renderer_heartbeat"})", "", "renderer_heartbeat"},
        {"args null", R"({"cmd":"renderer_heartbeat","args":null})", "", "renderer_heartbeat"},
        {"other keys ignored", R"({"x":[1],"cmd":"a","args":{}})", "", "a"},
        {"depth 64",
         nested_call(64),
         "",
         "run_cli",
         {{"args", json::parse(nested_call(64))["args"]["args"]}}},
        {"depth 65", nested_call(65), deep_error},
        {"90,000 levels", nested_call(90'000), deep_error},
        {"90,000 unclosed levels", R"({"cmd":"a","args":)" + repeated("[", 90'000), deep_error},
        {"exactly the size limit",
         call_of_size(MAX_BRIDGE_MESSAGE_BYTES),
         "",
         "submit_feedback",
         {{"content", padding_of(MAX_BRIDGE_MESSAGE_BYTES)}}},
        {"one byte over the size limit", call_of_size(MAX_BRIDGE_MESSAGE_BYTES + 1),
         "malformed native call: longer than 262144 bytes"},
        {"empty text", "", not_json},
        {"not JSON", "cmd=run_cli", not_json},
        {"text after the object", R"({"cmd":"a"} {"cmd":"b"})", not_json},
        {"a NUL after the object", std::string(R"({"cmd":"a"})") + '\0' + R"({"cmd":"b"})",
         not_json},
        {"a NUL inside a text", std::string(R"({"cmd":"a)") + '\0' + R"("})", not_json},
        {"an array", R"([{"cmd":"a"}])", "malformed native call: not an object"},
        {"a text", R"("run_cli")", "malformed native call: not an object"},
        {"null", "null", "malformed native call: not an object"},
        {"cmd missing", R"({"args":{}})", no_cmd},
        {"cmd a number", R"({"cmd":5})", no_cmd},
        {"cmd null", R"({"cmd":null})", no_cmd},
        {"cmd an object", R"({"cmd":{"name":"a"}})", no_cmd},
        {"args an array", R"({"cmd":"a","args":[]})", args_error},
        {"args a text", R"({"cmd":"a","args":"{}"})", args_error},
        {"args false", R"({"cmd":"a","args":false})", args_error},
        {"cmd repeated", R"({"cmd":"renderer_heartbeat","cmd":"exit_desktop"})",
         "malformed native call: repeated key cmd"},
        {"key repeated inside args", R"({"cmd":"a","args":{"x":1,"y":{"z":1,"z":2}}})",
         "malformed native call: repeated key z"},
        {"the same key in sibling objects",
         R"({"cmd":"a","args":{"x":{"k":1},"y":{"k":2}}})",
         "",
         "a",
         {{"x", {{"k", 1}}}, {"y", {{"k", 2}}}}},
        {"invalid UTF-8 byte in cmd", "{\"cmd\":\"a\xff\"}", not_json},
        {"overlong UTF-8 in a value", "{\"cmd\":\"a\",\"args\":{\"k\":\"\xc0\xaf\"}}", not_json},
        {"truncated UTF-8 sequence", "{\"cmd\":\"\xe2\x82\"}", not_json},
        {"lone surrogate escape", R"({"cmd":"\ud800"})", not_json},
        {"valid UTF-8 and escapes", "{\"cmd\":\"\xc3\xa9\\u00e9\\ud83d\\ude00\"}", "",
         "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to each failure inside the loop, because the texts themselves can
        // be huge or unprintable.
        SCOPED_TRACE(c.label);
        auto message = parse_bridge_message(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(message.has_value()) << message.error();
            EXPECT_EQ(message->command, c.command);
            EXPECT_EQ(message->args, c.args);
            EXPECT_TRUE(message->args.is_object());
        } else {
            // Stops the test if the message was read, since `error()` may be used only on a result
            // without a value.
            ASSERT_FALSE(message.has_value()) << message->command;
            EXPECT_EQ(message.error(), c.error);
        }
    }
}

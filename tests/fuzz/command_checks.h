// The native-command checks that the command-argument and bridge-message targets share: one
// call's arguments read against the specs of its command (or of every command, for a name the
// table does not hold), and a sync command taken through the dispatcher's own entry. Async
// commands would run their body on the task pool, so only their arguments are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clip_echo.h"
#include "core/command_args.h"
#include "core/log_scrub.h"
#include "fuzz_support.h"
#include "platform/bridge.h"
#include "shell/dispatcher.h"

namespace halvoran::fuzz {

class CountingResponder final : public platform::Responder {
  public:
    void resolve(const nlohmann::ordered_json&) override { ++answers, ++resolved; }
    void reject(const std::string& message) override {
        FUZZ_CHECK(!message.empty());
        ++answers;
    }
    int answers = 0;
    int resolved = 0;
};

// What a successful read must hold for one spec.
inline void check_value(const nlohmann::json& args, const core::ArgSpec& spec, const core::CommandArgs& read) {
    const nlohmann::json* given = nullptr;
    if (args.is_object()) {
        if (auto it = args.find(spec.key); it != args.end()) given = &*it;
    }
    const bool absent = given == nullptr || given->is_null();
    FUZZ_CHECK(!absent || spec.optional);
    switch (spec.kind) {
        case core::ArgKind::text: {
            const auto value = read.get<std::string>(spec.key);
            FUZZ_CHECK(value.has_value() != absent);
            if (value) FUZZ_CHECK(*given == *value);
            break;
        }
        case core::ArgKind::boolean: {
            const auto value = read.get<bool>(spec.key);
            FUZZ_CHECK(value.has_value() != absent);
            if (value) FUZZ_CHECK(*given == *value);
            break;
        }
        case core::ArgKind::uint64: {
            const auto value = read.get<uint64_t>(spec.key);
            FUZZ_CHECK(value.has_value() != absent);
            if (!value) break;
            if (given->is_number_float()) {
                // A whole double in range; converting back gives the page's number again.
                FUZZ_CHECK(static_cast<double>(*value) == given->get<double>());
            } else {
                FUZZ_CHECK(given->is_number_integer() && *given == *value);
            }
            break;
        }
        case core::ArgKind::text_list: {
            const auto value = read.get<std::vector<std::string>>(spec.key);
            FUZZ_CHECK(value.has_value() != absent);
            if (value) FUZZ_CHECK(*given == nlohmann::json(*value));
            break;
        }
        case core::ArgKind::channel: {
            const auto value = read.get<core::ChannelRef>(spec.key);
            FUZZ_CHECK(value.has_value() != absent);
            if (value) FUZZ_CHECK(value->id > 0);
            break;
        }
    }
}

inline void check_read(const nlohmann::json& args, const shell::CommandSpec& command) {
    const auto read = core::read_args(args, command.name, command.args);
    if (!read) {
        // The refusal names the command; table names are short enough to be echoed whole.
        FUZZ_CHECK(read.error().find(command.name) != std::string::npos);
        return;
    }
    for (const auto& spec : command.args) check_value(args, spec, *read);
}

inline bool g_body_ran = false;

// Every command with a body that notes that it ran.
inline const shell::Dispatcher& dispatcher() {
    static const shell::Dispatcher* instance = [] {
        auto* d = new shell::Dispatcher();
        for (const auto& command : shell::command_table()) {
            FUZZ_CHECK(d->set_body(command.name, [](const shell::CommandInput&) {
                g_body_ran = true;
                return shell::CommandResult(nullptr);
            }));
        }
        return d;
    }();
    return *instance;
}

// Rejections echo the name the page sent, clipped: a prefix of it and at most 128 characters,
// and still UTF-8 when the name was.
inline void check_echo(std::string_view text) {
    const std::string echo = core::clip_echo(text);
    if (echo != text) {
        FUZZ_CHECK(echo.ends_with(core::ECHO_ELLIPSIS));
        FUZZ_CHECK(text.starts_with(
            std::string_view(echo).substr(0, echo.size() - core::ECHO_ELLIPSIS.size())));
    }
    if (!core::is_valid_utf8(text)) return;
    FUZZ_CHECK(core::is_valid_utf8(echo));
    size_t chars = 0;
    for (unsigned char c : echo) chars += (c & 0xC0) != 0x80;
    FUZZ_CHECK(chars <= core::MAX_ECHO_CHARS);
}

// One call as the bridge hands it over: the name and the arguments object.
inline void check_command_call(const std::string& name, const nlohmann::json& args) {
    check_echo(name);
    const shell::CommandSpec* command = shell::find_command(name);
    if (command == nullptr) {
        for (const auto& any : shell::command_table()) check_read(args, any);
        return;
    }
    FUZZ_CHECK(command->name == name);
    check_read(args, *command);
    if (command->mode != shell::CommandMode::sync || !args.is_object()) return;

    // The dispatcher answers exactly once, and runs the body only for arguments that passed.
    g_body_ran = false;
    auto responder = std::make_shared<CountingResponder>();
    platform::CommandCall call{name, args, "main", responder};
    FUZZ_CHECK(dispatcher().dispatch(call));
    FUZZ_CHECK(responder->answers == 1);
    FUZZ_CHECK(g_body_ran == core::read_args(args, command->name, command->args).has_value());
    FUZZ_CHECK(g_body_ran == (responder->resolved == 1));
}

}  // namespace halvoran::fuzz

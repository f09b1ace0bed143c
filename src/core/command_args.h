// Reading native-command arguments from the JSON object the page sent, by kind. A required
// argument must be present with a value of its kind; an optional one may be absent or null,
// both meaning none; keys a command does not use are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvoran::core {

enum class ArgKind : uint8_t { text, boolean, uint64, text_list, channel };

// The key under which the page marks a progress channel: {"__halvoranChannel": <id>}.
inline constexpr std::string_view CHANNEL_MARKER_KEY = "__halvoranChannel";

// A progress channel as the page refers to it; the application opens it from `reference()`.
struct ChannelRef {
    uint64_t id = 0;  // always positive
    nlohmann::json reference() const;
    bool operator==(const ChannelRef&) const = default;
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::text;
    bool optional = false;
};

// monostate stands for an optional argument that was not given.
using ArgValue =
    std::variant<std::monostate, std::string, bool, uint64_t, std::vector<std::string>, ChannelRef>;

// Reads one argument. `args` is the call's object; anything else counts as an object without
// keys. The error text names the command and the key.
std::expected<ArgValue, std::string> read_arg(const nlohmann::json& args, std::string_view command,
                                              const ArgSpec& spec);

// The arguments of one call after they passed their specs.
class CommandArgs {
  public:
    void set(std::string_view key, ArgValue value);

    // The value when the key was given with this kind; none for an optional argument left out.
    template <typename T>
    std::optional<T> get(std::string_view key) const {
        for (const auto& [k, v] : values_) {
            if (k == key) {
                if (const T* value = std::get_if<T>(&v)) return *value;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    bool empty() const { return values_.empty(); }

  private:
    std::vector<std::pair<std::string, ArgValue>> values_;
};

// Reads every argument in the order of `specs`; the first one that fails ends the reading.
std::expected<CommandArgs, std::string> read_args(const nlohmann::json& args,
                                                  std::string_view command,
                                                  std::span<const ArgSpec> specs);

}  // namespace halvoran::core

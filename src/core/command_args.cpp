/*
 * Checks the page's JSON arguments against a command's specs and turns them into typed values.
 * read_args walks the specs and calls read_arg for each; read_arg settles absence and null, then
 * as_kind tests the type and converts. Texts, booleans and numbers are not converted into one
 * another, so "5" is refused where a number is wanted. Failures travel up as error texts, with the
 * caller's command and key shortened by clip_echo.
 */
#include "core/command_args.h"

#include <cmath>

#include <fmt/format.h>

#include "core/clip_echo.h"

namespace halvoran::core {
namespace {

using nlohmann::json;

// 2^64 as a double: the first whole number that no longer fits.
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Completes the sentence "argument … must be …" in read_arg. The channel case leaves the switch
// for the final return, so the function returns a text on every path.
std::string_view kind_text(ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            return "a text";
        case ArgKind::boolean:
            return "true or false";
        case ArgKind::uint64:
            return "a whole number from 0 to 18446744073709551615";
        case ArgKind::text_list:
            return "a list of texts";
        case ArgKind::channel:
            break;
    }
    return "a progress channel";
}

// A JSON number that is a whole number in the unsigned 64-bit range. The page's numbers are
// doubles, so 5.0 is the same number as 5; -1, 1.5 and anything beyond the range are not.
std::optional<uint64_t> as_uint64(const json& value) {
    // Unsigned has to be asked first: is_number_integer is true for unsigned values as well, and
    // reading 18446744073709551615 as int64_t would turn it into -1 and refuse it.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<uint64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting a double outside the target's range is undefined, so the range is settled
        // before the cast. The bound excludes 2^64 itself; 18446744073709551615.0 rounds up to it
        // as a double and is therefore refused.
        if (!std::isfinite(d) || d < 0.0 || d >= TWO_POW_64 || std::trunc(d) != d) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

// Answers none when the value is not of the kind; the caller words the error.
std::optional<ArgValue> as_kind(const json& value, ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            if (value.is_string()) return ArgValue(value.get<std::string>());
            return std::nullopt;
        case ArgKind::boolean:
            if (value.is_boolean()) return ArgValue(value.get<bool>());
            return std::nullopt;
        case ArgKind::uint64:
            if (auto n = as_uint64(value)) return ArgValue(*n);
            return std::nullopt;
        case ArgKind::text_list: {
            if (!value.is_array()) return std::nullopt;
            std::vector<std::string> texts;
            texts.reserve(value.size());
            for (const auto& item : value) {
                // One item of another type refuses the whole list, while an empty list is
                // accepted.
                if (!item.is_string()) return std::nullopt;
                texts.push_back(item.get<std::string>());
            }
            return ArgValue(std::move(texts));
        }
        case ArgKind::channel: {
            if (!value.is_object()) return std::nullopt;
            const auto marker = value.find(CHANNEL_MARKER_KEY);
            if (marker == value.end()) return std::nullopt;
            const auto id = as_uint64(*marker);
            // Zero is refused here to keep ChannelRef's id positive. The marker may be any whole
            // number form, so 7.0 gives channel 7.
            if (!id || *id == 0) return std::nullopt;
            return ArgValue(ChannelRef{*id});
        }
    }
    return std::nullopt;
}

}  // namespace

// Gives back the same one-key object that as_kind accepts for a channel.
json ChannelRef::reference() const {
    return json{{std::string(CHANNEL_MARKER_KEY), id}};
}

std::expected<ArgValue, std::string> read_arg(const json& args, std::string_view command,
                                              const ArgSpec& spec) {
    const json* value = nullptr;
    if (args.is_object()) {
        if (auto it = args.find(spec.key); it != args.end()) value = &*it;
    }
    // Absent and null are alike only for an optional argument. A required one that is null passes
    // this block and is refused by as_kind, so its error says what kind was expected instead of
    // calling it missing. Past this block `value` is never a null pointer.
    if (value == nullptr || value->is_null()) {
        if (spec.optional) return ArgValue{};
        if (value == nullptr) {
            return std::unexpected(
                fmt::format("command {} is missing its argument `{}`", clip_echo(command),
                            clip_echo(spec.key)));
        }
    }
    if (auto read = as_kind(*value, spec.kind)) return std::move(*read);
    return std::unexpected(fmt::format("argument `{}` of command {} must be {}",
                                       clip_echo(spec.key), clip_echo(command),
                                       kind_text(spec.kind)));
}

// A key set twice keeps its place and takes the later value, so there is one entry per key.
void CommandArgs::set(std::string_view key, ArgValue value) {
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    values_.emplace_back(std::string(key), std::move(value));
}

std::expected<CommandArgs, std::string> read_args(const json& args, std::string_view command,
                                                  std::span<const ArgSpec> specs) {
    CommandArgs read;
    for (const auto& spec : specs) {
        auto value = read_arg(args, command, spec);
        if (!value) return std::unexpected(std::move(value.error()));
        // An optional argument left out is stored too, as monostate. So empty() is true only when
        // there were no specs, not when every argument was omitted.
        read.set(spec.key, std::move(*value));
    }
    return read;
}

}  // namespace halvoran::core

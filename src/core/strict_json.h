// The reader the shell uses for its own JSON records and the files it reads: one JSON text,
// refused when any object repeats a key (the DOM alone would keep the last value silently).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvoran::core {

// "not valid JSON" or "repeated key <name>" on failure.
std::expected<nlohmann::json, std::string> parse_without_repeated_keys(std::string_view text);

}  // namespace halvoran::core

// The reader the shell uses for its own JSON records, the files it reads and the messages of its
// web page: one JSON text, refused when any object repeats a key (the DOM alone would keep the
// last value silently). A SAX pass builds the document, so a nesting limit stops the reading
// before any deeper value exists.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvoran::core {

// "not valid JSON", "repeated key <name>" (the name clipped as every echo is) or "nested deeper
// than <max_depth> levels" on failure. Depth counts open arrays and objects: `{}` and `[]` are 1,
// `{"a":[]}` is 2, a lone scalar 0.
std::expected<nlohmann::json, std::string> parse_without_repeated_keys(
    std::string_view text, std::size_t max_depth = std::numeric_limits<std::size_t>::max());

}  // namespace halvoran::core

// The fixed list of argument vectors that the web UI may have the command-line program run,
// matched whole, element by element, with the value classes its free slots accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.h"

namespace halvoran::cli {

// 1 to `max_bytes` bytes, not beginning with "-", only ASCII letters, digits, "_" and "-".
bool is_name_token(std::string_view text, size_t max_bytes);
// 1 to `max_bytes` bytes of valid UTF-8, not beginning with "-", with no character in U+0000 to
// U+001F or U+007F to U+009F.
bool is_text_argument(std::string_view text, size_t max_bytes);
bool has_at_sign(std::string_view text);
// A private IPv4 socket address in standard form (10/8, 172.16/12, 192.168/16, 127/8), port
// not 0.
bool is_local_share_target(std::string_view text);

// The standard unsigned parse: an optional single "+", then one or more ASCII digits, with a
// value that fits the type.
using core::parse_unsigned;

// Whether `args` is exactly the vector a row describes: elements separated by single spaces,
// each listing the words it accepts separated by "|", or naming a value class ("<PORT>" …).
bool allow_list_row_matches(std::string_view row, const std::vector<std::string>& args);

// Nothing when a row of the list matches; otherwise the refusal text naming the vector.
std::expected<void, std::string> check_cli_allow_list(const std::vector<std::string>& args);

}  // namespace halvoran::cli

// Reading an unsigned decimal number from text the shell did not write (command arguments, a
// marker file, a log line), with one rule everywhere: an optional single "+", then one or more
// ASCII digits, and a value that fits.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvoran::core {

// True and `value` set when `text` is such a number of at most `max_value`; `value` is left
// alone otherwise.
bool parse_unsigned(std::string_view text, uint64_t max_value, uint64_t& value);

}  // namespace halvoran::core

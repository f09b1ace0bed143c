/*
 * Collects the digits in a local and writes `value` only after the whole text has passed, so "+",
 * "++5" and "12a" leave it alone.
 */
#include "core/decimal.h"

namespace halvoran::core {

bool parse_unsigned(std::string_view text, uint64_t max_value, uint64_t& value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (result > (max_value - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

}  // namespace halvoran::core

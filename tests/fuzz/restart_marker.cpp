// The restart marker is read back from a file anyone with the user's rights can write: any
// content must give a number only when it is one decimal number (white space around it, an
// optional "+"), and that number exactly.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/renderer_watchdog.h"
#include "fuzz_support.h"

using namespace halvoran;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<uint64_t> reference(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto parsed = desktop::parse_restart_marker(text);
    FUZZ_CHECK(parsed == reference(text));
    if (parsed) {
        // Fresh exactly within 300 s back and 30 s ahead of any clock reading.
        const uint64_t now = *parsed / 2 + 1000;
        const bool fresh = desktop::restart_marker_is_fresh(*parsed, now);
        const bool expected =
            (*parsed <= now && now - *parsed <= desktop::RESTART_MARKER_MAX_AGE_SECS) ||
            (*parsed > now && *parsed - now <= desktop::RESTART_MARKER_MAX_SKEW_SECS);
        FUZZ_CHECK(fresh == expected);
        FUZZ_CHECK(desktop::restart_marker_is_fresh(*parsed, *parsed));
    }
    return 0;
}

// The download's Content-Range reader over any bytes: an accepted value is exactly
// "bytes <start>-<end>/<total or *>" with end not below start and a total above end, and what
// it answers matches the numbers in the text; the 416 confirmation agrees with its own rule.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "updater_download/update_download.h"

using namespace halvoran;

namespace {

std::optional<uint64_t> number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto range = updater_download::parse_content_range(text);
    if (range) {
        FUZZ_CHECK(text.starts_with("bytes "));
        const auto rest = text.substr(6);
        const auto slash = rest.find('/');
        const auto dash = rest.find('-');
        FUZZ_CHECK(slash != std::string_view::npos && dash < slash);
        const auto start = number(rest.substr(0, dash));
        const auto end = number(rest.substr(dash + 1, slash - dash - 1));
        FUZZ_CHECK(start && end && *start == range->start && *end >= *start);
        const auto total_part = rest.substr(slash + 1);
        if (range->total) {
            FUZZ_CHECK(number(total_part) == range->total && *range->total > *end);
        } else {
            FUZZ_CHECK(total_part == "*");
        }
    }
    const uint64_t offset = size;
    const bool confirmed = updater_download::confirms_complete_length(text, offset);
    if (confirmed) FUZZ_CHECK(text.starts_with("bytes */") && number(text.substr(8)) == offset);
    return 0;
}

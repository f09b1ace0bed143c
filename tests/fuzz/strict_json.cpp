// The strict JSON reader against the library's plain one, which notes the keys of each object as
// it reads: the strict reader accepts exactly the documents that repeat no key in any object and
// stay within the nesting limit, gives the same document for them, names the first repeated key
// otherwise, and reads its own written form back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clip_echo.h"
#include "core/strict_json.h"
#include "fuzz_support.h"

using namespace halvoran;
using nlohmann::json;

namespace {

// The limit the page's messages are read with.
constexpr size_t DEPTH_LIMIT = 64;

// Open arrays and objects on the deepest path: `{}` is 1, a scalar 0. Without recursion, as
// the fuzzer nests as deep as its input is long.
size_t depth_of(const json& document) {
    size_t deepest = 0;
    std::vector<std::pair<const json*, size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [value, above] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *value) pending.emplace_back(&child, above + 1);
    }
    return deepest;
}

struct PlainReading {
    json document;  // discarded when the text is not JSON
    std::optional<std::string> first_repeated_key;
};

PlainReading read_plain(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end) open_objects.pop_back();
        if (event == json::parse_event_t::key && !repeated &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
            repeated = parsed.get<std::string>();
        }
        return true;
    };
    auto document = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
    return {std::move(document), std::move(repeated)};
}

bool is_known_error(const std::string& error) {
    return error == "not valid JSON" || error.starts_with("repeated key ") ||
           error.starts_with("nested deeper than ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto strict = core::parse_without_repeated_keys(text);
    const auto limited = core::parse_without_repeated_keys(text, DEPTH_LIMIT);
    const auto plain = read_plain(text);

    if (!strict) {
        const auto& error = strict.error();
        FUZZ_CHECK(is_known_error(error));
        FUZZ_CHECK(!error.starts_with("nested deeper than "));
        if (error == "not valid JSON") {
            FUZZ_CHECK(plain.document.is_discarded());
            FUZZ_CHECK(!plain.first_repeated_key.has_value());
        } else {
            // The first repeat is found while the text is read, so what follows it may still
            // break the text.
            FUZZ_CHECK(plain.first_repeated_key.has_value());
            FUZZ_CHECK(error == "repeated key " + core::clip_echo(*plain.first_repeated_key));
        }
        FUZZ_CHECK(!limited.has_value());
        FUZZ_CHECK(is_known_error(limited.error()));
        return 0;
    }
    FUZZ_CHECK(!plain.document.is_discarded());
    FUZZ_CHECK(!plain.first_repeated_key.has_value());
    FUZZ_CHECK(*strict == plain.document);

    const size_t depth = depth_of(*strict);
    if (depth <= DEPTH_LIMIT) {
        FUZZ_CHECK(limited.has_value() && *limited == *strict);
    } else {
        FUZZ_CHECK(!limited.has_value());
        FUZZ_CHECK(limited.error() == "nested deeper than 64 levels");
    }

    // A document held in memory has unique keys, so its dump is always strict JSON.
    const std::string dumped = strict->dump();
    const auto again = core::parse_without_repeated_keys(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *strict);
    FUZZ_CHECK(again->dump() == dumped);
    return 0;
}

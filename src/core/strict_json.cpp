#include "core/strict_json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace halvoran::core {

std::expected<nlohmann::json, std::string> parse_without_repeated_keys(std::string_view text) {
    using json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    std::string repeated;
    bool any_repeated = false;
    json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !any_repeated) {
                    any_repeated = true;
                    repeated = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    json document = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::unexpected("not valid JSON");
    if (any_repeated) return std::unexpected(fmt::format("repeated key {}", repeated));
    return document;
}

}  // namespace halvoran::core

// The update the package tool refused as not one to install here (not newer than the installed
// version, not our package, another architecture): the same package would be refused again, so
// neither this shell nor its restart offers that feed entry again. The record lies in the update
// cache ("refused-update.json", one small JSON object the user may delete); a feed whose version
// or signature changes is offered again. Only one is kept: the last refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::updater {

inline constexpr std::string_view REFUSED_OFFER_FILE_NAME = "refused-update.json";
inline constexpr std::string_view REFUSED_OFFER_SCHEMA = "halvoran.desktop-update-refused/v1";

struct RefusedOffer {
    std::string version;    // the feed's version, as the feed gave it
    std::string signature;  // the feed's signature text of the package, as the feed gave it
    std::string reason;     // why it was refused, in the root side's words
    uint64_t refused_unix = 0;
};

// Keys schema, version, signature, reason, refused_unix, in this order.
std::string refused_offer_text(const RefusedOffer& offer);
// Nothing unless every key is there with its type and the schema matches (unknown keys are
// skipped, a repeated key refuses the whole).
std::optional<RefusedOffer> parse_refused_offer(std::string_view text);

// Whether the feed's entry is the one refused: the same version and the same signature text.
bool is_refused_offer(const std::optional<RefusedOffer>& refused, std::string_view version,
                      std::string_view signature);

// <app cache dir>/updates/refused-update.json; nothing when the cache folder is unknown.
std::optional<std::filesystem::path> refused_offer_path();
// Written atomically in the user's private update cache.
std::expected<void, std::string> record_refused_offer(const RefusedOffer& offer);
// The record, when there is a readable one.
std::optional<RefusedOffer> load_refused_offer();

}  // namespace halvoran::updater

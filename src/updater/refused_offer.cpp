/*
 * Turns a refused update into a small JSON record and back, and tells whether a feed entry matches
 * it. Recording goes from the offer through its text to an atomic write, and loading goes from a
 * size-capped read through the strict parser. Both ends take the file's place from the same path
 * function, so they cannot drift apart. A record that cannot be read or parsed counts as no
 * refusal.
 */
#include "updater/refused_offer.h"

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/strict_json.h"
#include "platform/paths.h"
#include "updater_download/update_download.h"

namespace halvoran::updater {
namespace {

// A version and a minisign signature's base64 are a few hundred bytes.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024; /* 64 KiB */

}  // namespace

std::string refused_offer_text(const RefusedOffer& offer) {
    // The ordered JSON type keeps the keys as inserted; the plain one would sort them by name.
    nlohmann::ordered_json j;
    j["schema"] = REFUSED_OFFER_SCHEMA;
    j["version"] = offer.version;
    j["signature"] = offer.signature;
    j["reason"] = offer.reason;
    j["refused_unix"] = offer.refused_unix;
    return j.dump(2) + "\n";
}

std::optional<RefusedOffer> parse_refused_offer(std::string_view text) {
    auto j = core::parse_without_repeated_keys(text, 2);
    if (!j || !j->is_object()) return std::nullopt;
    // Gives a pointer into j, or null when the key is absent or holds no string, so j must outlive
    // the results.
    const auto text_at = [&](const char* key) -> const nlohmann::json* {
        const auto it = j->find(key);
        return it != j->end() && it->is_string() ? &*it : nullptr;
    };
    const auto* schema = text_at("schema");
    const auto* version = text_at("version");
    const auto* signature = text_at("signature");
    const auto* reason = text_at("reason");
    const auto when = j->find("refused_unix");
    // The time must be a non-negative integer: -1, 1.5 and "1" each refuse the record.
    if (!schema || *schema != REFUSED_OFFER_SCHEMA || !version || !signature || !reason ||
        when == j->end() || !when->is_number_unsigned())
        return std::nullopt;
    RefusedOffer offer{version->get<std::string>(), signature->get<std::string>(),
                       reason->get<std::string>(), when->get<uint64_t>()};
    // Version and signature identify the refused package, so neither may be empty. An empty reason
    // is accepted.
    if (offer.version.empty() || offer.signature.empty()) return std::nullopt;
    return offer;
}

bool is_refused_offer(const std::optional<RefusedOffer>& refused, std::string_view version,
                      std::string_view signature) {
    return refused && refused->version == version && refused->signature == signature;
}

std::optional<std::filesystem::path> refused_offer_path() {
    auto cache = platform::app_cache_dir();
    if (!cache) return std::nullopt;
    return *cache / core::path_from_text(updater_download::UPDATE_CACHE_DIR_NAME) /
           core::path_from_text(REFUSED_OFFER_FILE_NAME);
}

std::expected<void, std::string> record_refused_offer(const RefusedOffer& offer) {
    const auto path = refused_offer_path();
    if (!path) return std::unexpected("the cache folder is unknown");
    // The folder has to exist before the record can be written into it, and a failure to create it
    // is passed on unchanged.
    if (auto made = core::create_private_directories(path->parent_path()); !made) return made;
    return core::write_file_atomically(*path, refused_offer_text(offer));
}

std::optional<RefusedOffer> load_refused_offer() {
    const auto path = refused_offer_path();
    if (!path) return std::nullopt;
    auto text = core::read_regular_file(*path, MAX_RECORD_BYTES);
    if (!text) return std::nullopt;
    return parse_refused_offer(*text);
}

}  // namespace halvoran::updater

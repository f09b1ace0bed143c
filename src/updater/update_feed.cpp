/*
 * Turns the text of a feed into one FeedRelease for one platform, or into an error text at the
 * first rule the feed breaks. The checks run in order: size, JSON shape, version, optional fields,
 * then the platform entry, looked up by a name built from the target. Nothing is kept between
 * calls, and a partly filled release never reaches the caller.
 */
#include "updater/update_feed.h"

#include <fmt/format.h>

#include "core/strict_json.h"

namespace halvoran::updater {
namespace {

// Feeds are flat documents; anything deeper is not one.
constexpr std::size_t MAX_FEED_DEPTH = 16;

std::string entry_name(const PlatformTarget& target, bool with_kind) {
    return with_kind ? fmt::format("{}-{}-{}", target.os, target.arch, target.installer_kind)
                     : fmt::format("{}-{}", target.os, target.arch);
}

}  // namespace

PlatformTarget this_platform_target() {
#ifdef _WIN32
    return WINDOWS_TARGET;
#else
    return LINUX_TARGET;
#endif
}

std::expected<FeedRelease, std::string> read_update_feed(std::string_view document,
                                                         const PlatformTarget& target) {
    // Tested before parsing, so an oversized document costs no parse; exactly 1048576 bytes still
    // pass.
    if (document.size() > MAX_FEED_BYTES) return std::unexpected("the feed is larger than 1 MiB");
    auto parsed = core::parse_without_repeated_keys(document, MAX_FEED_DEPTH);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& feed = *parsed;
    if (!feed.is_object()) return std::unexpected("the feed is not a JSON object");

    FeedRelease release;
    const auto version = feed.find("version");
    if (version == feed.end() || !version->is_string())
        return std::unexpected("the feed has no version");
    release.version_text = version->get<std::string>();
    auto semver = parse_semver(release.version_text);
    if (!semver) return std::unexpected("the feed's version is not a semantic version");
    release.version = std::move(*semver);

    // A missing field and an explicit null count alike as not given. Any other type but text fails
    // the whole feed, optional or not.
    if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
        if (!notes->is_string()) return std::unexpected("the feed's notes are not text");
        release.notes = notes->get<std::string>();
    }
    if (const auto date = feed.find("pub_date"); date != feed.end() && !date->is_null()) {
        if (!date->is_string()) return std::unexpected("the feed's pub_date is not text");
        release.pub_date = parse_rfc3339(date->get_ref<const std::string&>());
        // A bad date is an error rather than a gap, so an empty pub_date in the result means that
        // the feed gave none.
        if (!release.pub_date)
            return std::unexpected("the feed's pub_date is not an RFC 3339 date-time");
    }

    const auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object())
        return std::unexpected("the feed has no platforms");
    for (bool with_kind : {true, false}) {
        // A target without an installer kind has one entry only.
        if (with_kind && target.installer_kind.empty()) continue;
        const auto name = entry_name(target, with_kind);
        const auto entry = platforms->find(name);
        // Only an absent entry leads on to the less specific name. A malformed
        // "windows-x86_64-nsis" ends the reading with an error even when "windows-x86_64" is well
        // formed.
        if (entry == platforms->end()) continue;
        if (!entry->is_object())
            return std::unexpected(fmt::format("the platform entry {} is not an object", name));
        const auto url = entry->find("url");
        const auto signature = entry->find("signature");
        if (url == entry->end() || !url->is_string() || signature == entry->end() ||
            !signature->is_string()) {
            return std::unexpected(
                fmt::format("the platform entry {} lacks its url or signature", name));
        }
        release.target = name;
        release.url = url->get<std::string>();
        release.signature = signature->get<std::string>();
        return release;
    }
    // Names the general form, also when the name with the installer kind was tried first.
    return std::unexpected(fmt::format("the feed has no entry for {}", entry_name(target, false)));
}

}  // namespace halvoran::updater

#include "updater/update_check.h"

#include <cstdlib>

#include "core/shell_log.h"
#include "updater/release_date.h"
#include "updater_build.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater {

const std::array<std::string, 4>& update_candidate_urls() {
    static const std::array<std::string, 4> urls = {
        std::string(CONFIGURED_FEEDS[0]), std::string(CONFIGURED_FEEDS[1]),
        std::string(CONFIGURED_FEEDS[2]), std::string(CONFIGURED_FEEDS[3])};
    return urls;
}

CandidateAnswer check_update_candidate(const UpdaterConfig& config, std::string_view url,
                                       bool restore_tunnel) {
    if (!parses_as_url(url)) return CandidateError{std::string(ENDPOINT_INVALID)};
    auto builder = updater_builder(config);
    if (!builder.set_endpoints({std::string(url)}))
        return CandidateError{std::string(ENDPOINT_REFUSED)};
    if (restore_tunnel) builder.add_installer_argument(std::string(RESTORE_TUNNEL_ARGUMENT));
    const auto updater = builder.build();
    if (!updater) return CandidateError{std::string(UPDATER_NOT_STARTED)};

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(UPDATE_CHECK_TIMEOUT_SECS);
    auto answer = updater->check(deadline);
    if (!answer) {
        // The service's own reason stays here: the web UI and the log get the fixed texts.
        return CandidateError{
            std::string(answer.error().timed_out ? CHECK_TIMED_OUT : METADATA_UNUSABLE)};
    }
    if (!*answer) return NoUpdate{};
    return std::move(**answer);
}

nlohmann::ordered_json DesktopUpdateInfo::to_value() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = version;
    j["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
    j["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
    return j;
}

DesktopUpdateInfo update_info_from(const UpdateOffer& offer) {
    DesktopUpdateInfo info;
    info.version = offer.version;
    info.body = offer.notes;
    if (offer.date) info.date = format_update_date(*offer.date);
    return info;
}

std::expected<std::optional<DesktopUpdateInfo>, std::string> run_update_check(
    const UpdaterConfig& config, std::span<const std::string> feeds) {
    // One load of the client library (libcurl) for all the feeds asked; it goes again once the
    // check is over. When it cannot be loaded, every feed fails on its own.
    const auto lease = updater_download::acquire_transfer_client();
    for (const auto& feed : feeds) {
        auto answer = check_update_candidate(config, feed, false);
        if (std::holds_alternative<NoUpdate>(answer)) return std::nullopt;
        if (auto* offer = std::get_if<UpdateOffer>(&answer)) return update_info_from(*offer);
        core::report_shell_error(CANDIDATE_FAILED_LOG);
    }
    return std::unexpected(std::string(ALL_FEEDS_FAILED));
}

void apply_test_update_environment(std::vector<std::string>& feeds, UpdaterConfig& config) {
#ifdef HALVORAN_TEST_UPDATE_CA
    if (const char* listed = std::getenv("HALVORAN_TEST_UPDATE_FEEDS"); listed && *listed) {
        feeds.clear();
        std::string_view rest(listed);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            if (space != 0) feeds.emplace_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
    }
    if (const char* version = std::getenv("HALVORAN_TEST_UPDATE_RUNNING_VERSION");
        version && *version) {
        config.current_version = version;
    }
#else
    (void)feeds;
    (void)config;
#endif
}

std::expected<nlohmann::ordered_json, std::string> desktop_update_check() {
    auto config = compiled_in_updater_config();
    const auto& urls = update_candidate_urls();
    std::vector<std::string> feeds(urls.begin(), urls.end());
    apply_test_update_environment(feeds, config);
    auto info = run_update_check(config, feeds);
    if (!info) return std::unexpected(info.error());
    if (!*info) return nlohmann::ordered_json(nullptr);
    return (*info)->to_value();
}

}  // namespace halvoran::updater

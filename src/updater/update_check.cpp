/*
 * Asks update feeds one after another until one gives a usable answer, and carries that answer as
 * an offer, as JSON for the command, or as one line of text between processes. Everything rests on
 * the single-feed check, which reduces each failure to a fixed text. The loop above it treats "no
 * update" as a full answer, so only errors lead to the next feed. Failed feeds are either logged
 * as they happen or counted, and the command turns the count into log lines afterwards. The
 * refused offer travels in the settings and must be loaded before the feeds are asked.
 */
#include "updater/update_check.h"

#include "core/shell_log.h"
#include "platform/environment.h"
#include "updater/release_date.h"
#include "updater_build.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater {

const std::array<std::string, 4>& update_candidate_urls() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::array<std::string, 4> urls = {
        std::string(CONFIGURED_FEEDS[0]), std::string(CONFIGURED_FEEDS[1]),
        std::string(CONFIGURED_FEEDS[2]), std::string(CONFIGURED_FEEDS[3])};
    return urls;
}

CandidateAnswer check_update_candidate(const UpdaterConfig& config, std::string_view url,
                                       bool restore_tunnel) {
    // The address is tested on its own first, so a malformed one and one the builder rejects give
    // different error texts.
    if (!parses_as_url(url)) return CandidateError{std::string(ENDPOINT_INVALID)};
    auto builder = updater_builder(config);
    if (!builder.set_endpoints({std::string(url)}))
        return CandidateError{std::string(ENDPOINT_REFUSED)};
    if (restore_tunnel) builder.add_installer_argument(std::string(RESTORE_TUNNEL_ARGUMENT));
    const auto updater = builder.build();
    if (!updater) return CandidateError{std::string(UPDATER_NOT_STARTED)};

    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // extends the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(UPDATE_CHECK_TIMEOUT_SECS);
    auto answer = updater->check(deadline);
    if (!answer) {
        // The service's own reason stays here: the web UI and the log get the fixed texts.
        return CandidateError{
            std::string(answer.error().timed_out ? CHECK_TIMED_OUT : METADATA_UNUSABLE)};
    }
    // Two layers are opened here: the outer one held an error, the inner one is empty when the
    // feed has nothing newer to offer.
    if (!*answer) return NoUpdate{};
    // Both version and signature must match, so a package signed anew under the same version is
    // offered again.
    if (is_refused_offer(config.refused, (*answer)->version, (*answer)->signature))
        return NoUpdate{};
    return std::move(**answer);
}

nlohmann::ordered_json DesktopUpdateInfo::to_value() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = version;
    // Missing notes and dates are written as null instead of being left out, and
    // parse_outcome_text insists on all three keys.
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

namespace {

// Calls on_failed_feed once for each feed that fails, before the next is asked. With two failures
// and then an offer it is called twice and the offer is returned. An empty feed list gives
// ALL_FEEDS_FAILED without a call.
template <typename OnFailedFeed>
UpdateCheckAnswer check_feeds(const UpdaterConfig& config, std::span<const std::string> feeds,
                              OnFailedFeed on_failed_feed) {
    // One load of the client library (libcurl) for all the feeds asked; it goes again once the
    // check is over. When it cannot be loaded, every feed fails on its own.
    const auto lease = updater_download::acquire_transfer_client();
    for (const auto& feed : feeds) {
        auto answer = check_update_candidate(config, feed, false);
        // An empty optional is a successful answer without an update. It ends the loop, so later
        // feeds are not asked for a second opinion.
        if (std::holds_alternative<NoUpdate>(answer)) return std::nullopt;
        if (auto* offer = std::get_if<UpdateOffer>(&answer)) return update_info_from(*offer);
        on_failed_feed();
    }
    return std::unexpected(std::string(ALL_FEEDS_FAILED));
}

// May also change config: a test build's environment can replace the running version along with
// the feeds.
std::vector<std::string> configured_feeds(UpdaterConfig& config) {
    const auto& urls = update_candidate_urls();
    std::vector<std::string> feeds(urls.begin(), urls.end());
    apply_test_update_environment(feeds, config);
    return feeds;
}

// The caller has checked that the value is a string or null; get would throw on another type.
std::optional<std::string> optional_text(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

UpdateCheckAnswer run_update_check(const UpdaterConfig& config,
                                   std::span<const std::string> feeds) {
    return check_feeds(config, feeds, [] { core::report_shell_error(CANDIDATE_FAILED_LOG); });
}

UpdateCheckOutcome check_configured_feeds() {
    auto config = compiled_in_updater_config();
    // This comes before the check because it can still change the settings the check uses.
    const auto feeds = configured_feeds(config);
    config.refused = load_refused_offer();
    UpdateCheckOutcome outcome;
    // Failures are counted, not logged, so that the caller can write the log lines.
    outcome.answer = check_feeds(config, feeds, [&] { ++outcome.failed_feeds; });
    return outcome;
}

size_t configured_feed_count() {
    // The settings are needed only as an argument here and are dropped afterwards.
    auto config = compiled_in_updater_config();
    return configured_feeds(config).size();
}

// Writes the error, a null update or the offer's object, testing in that order because the inner
// optional may be read only when there is no error.
std::string outcome_text(const UpdateCheckOutcome& outcome) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["failed_feeds"] = outcome.failed_feeds;
    if (!outcome.answer)
        j["error"] = outcome.answer.error();
    else if (!*outcome.answer)
        j["update"] = nullptr;
    else
        j["update"] = (*outcome.answer)->to_value();
    return j.dump();
}

std::optional<UpdateCheckOutcome> parse_outcome_text(std::string_view text) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
    // so fails the next test.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    // Exactly two keys with failed_feeds among them leave room for one more, which must be error
    // or update; other keys are thereby refused.
    if (!j.is_object() || j.size() != 2 || !j.contains("failed_feeds")) return std::nullopt;
    const auto& failed = j["failed_feeds"];
    // A check asks a handful of feeds; a larger count is not a check's answer.
    if (!failed.is_number_unsigned() || failed.get<uint64_t>() > 64) return std::nullopt;
    UpdateCheckOutcome outcome;
    // The limit above also guarantees that the count fits an int.
    outcome.failed_feeds = failed.get<int>();
    if (j.contains("error")) {
        if (j["error"] != ALL_FEEDS_FAILED) return std::nullopt;
        outcome.answer = std::unexpected(std::string(ALL_FEEDS_FAILED));
        return outcome;
    }
    if (!j.contains("update")) return std::nullopt;
    const auto& update = j["update"];
    if (update.is_null()) {
        outcome.answer = std::nullopt;
        return outcome;
    }
    // The presence of each key is tested before it is read, because indexing a constant JSON
    // object with an absent key is undefined.
    if (!update.is_object() || update.size() != 3 || !update.contains("version") ||
        !update.contains("body") || !update.contains("date"))
        return std::nullopt;
    const auto text_or_null = [](const nlohmann::json& v) { return v.is_string() || v.is_null(); };
    // An offer without a version is refused, while body and date may be null or even empty
    // strings.
    if (!update["version"].is_string() || update["version"].get<std::string>().empty() ||
        !text_or_null(update["body"]) || !text_or_null(update["date"]))
        return std::nullopt;
    DesktopUpdateInfo info;
    info.version = update["version"].get<std::string>();
    info.body = optional_text(update["body"]);
    info.date = optional_text(update["date"]);
    outcome.answer = std::optional<DesktopUpdateInfo>(std::move(info));
    return outcome;
}

void apply_test_update_environment(std::vector<std::string>& feeds, UpdaterConfig& config) {
#ifdef HALVORAN_TEST_UPDATE_CA
    if (const auto listed = platform::environment_variable("HALVORAN_TEST_UPDATE_FEEDS");
        listed && !listed->empty()) {
        // The listed feeds replace the configured ones instead of joining them.
        feeds.clear();
        std::string_view rest(*listed);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            // A space at the very front means an empty piece, which is skipped, so "a  b" with two
            // spaces still gives two feeds.
            if (space != 0) feeds.emplace_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
    }
    if (auto version = platform::environment_variable("HALVORAN_TEST_UPDATE_RUNNING_VERSION");
        version && !version->empty()) {
        config.current_version = std::move(*version);
    }
#else
    (void)feeds;
    (void)config;
#endif
}

std::expected<nlohmann::ordered_json, std::string> desktop_update_check() {
    const auto outcome = run_configured_check();
    // The check only counted its failures, so the log lines are written here, one per failed feed,
    // even when a later feed answered.
    for (int i = 0; i < outcome.failed_feeds; ++i) core::report_shell_error(CANDIDATE_FAILED_LOG);
    if (!outcome.answer) return std::unexpected(outcome.answer.error());
    // Null tells the caller that the check worked and found nothing, unlike the error above.
    if (!*outcome.answer) return nlohmann::ordered_json(nullptr);
    return (*outcome.answer)->to_value();
}

}  // namespace halvoran::updater

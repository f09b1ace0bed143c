// The update check: the four feeds in their fixed order, the per-feed candidate check that the
// install flow shares, and the body of the native command `desktop_update_check`.
//
//   auto answer = check_update_candidate(compiled_in_updater_config(), url, restore_tunnel);
//   if (auto* offer = std::get_if<UpdateOffer>(&answer)) ...   // or NoUpdate, CandidateError
//
// Both block (up to 12 seconds per feed): call them on the blocking pool.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/update_service.h"

namespace halvoran::updater {

inline constexpr int UPDATE_CHECK_TIMEOUT_SECS = 12;
inline constexpr std::string_view RESTORE_TUNNEL_ARGUMENT = "/HALVORAN_RESTORE_TUNNEL=1";

// Equal, entry for entry, to the configured updater endpoints.
const std::array<std::string, 4>& update_candidate_urls();

inline constexpr std::string_view ENDPOINT_INVALID = "the desktop updater endpoint is invalid";
inline constexpr std::string_view ENDPOINT_REFUSED = "the desktop updater endpoint was refused";
inline constexpr std::string_view UPDATER_NOT_STARTED = "the desktop updater could not start";
inline constexpr std::string_view CHECK_TIMED_OUT =
    "the download server did not answer the update check within 12 seconds";
inline constexpr std::string_view METADATA_UNUSABLE =
    "the download server did not return usable update metadata";
inline constexpr std::string_view CANDIDATE_FAILED_LOG =
    "desktop updater: candidate metadata failed; trying a backup";
inline constexpr std::string_view ALL_FEEDS_FAILED =
    "could not check any download server for updates";

struct NoUpdate {};
struct CandidateError {
    std::string text;  // one of the five texts above
};
using CandidateAnswer = std::variant<NoUpdate, UpdateOffer, CandidateError>;

// One feed: no update, an offer, or one of the five error texts. Logs nothing. With
// `restore_tunnel` the offer's installer arguments hold RESTORE_TUNNEL_ARGUMENT once. The entry
// that `config.refused` names is no update.
CandidateAnswer check_update_candidate(const UpdaterConfig& config, std::string_view url,
                                       bool restore_tunnel);

// The answer of desktop_update_check: keys version, body, date, in this order.
struct DesktopUpdateInfo {
    std::string version;
    std::optional<std::string> body;
    std::optional<std::string> date;  // format_update_date

    nlohmann::ordered_json to_value() const;
};
DesktopUpdateInfo update_info_from(const UpdateOffer& offer);

using UpdateCheckAnswer = std::expected<std::optional<DesktopUpdateInfo>, std::string>;

// The feeds in order: the first that answers decides (an offer, or none: no update); each
// failure is reported with CANDIDATE_FAILED_LOG; after the last failure, ALL_FEEDS_FAILED.
UpdateCheckAnswer run_update_check(const UpdaterConfig& config, std::span<const std::string> feeds);

// A whole check that logs nothing itself: its answer, and how many feeds failed on the way
// (each is one CANDIDATE_FAILED_LOG line for the process that keeps the log).
struct UpdateCheckOutcome {
    UpdateCheckAnswer answer;
    int failed_feeds = 0;
};
// desktop_update_check's feeds and settings (compiled in, a test build's environment applied),
// checked in this process.
UpdateCheckOutcome check_configured_feeds();
// How many feeds that check asks at most.
size_t configured_feed_count();

// The update check program's answer to the shell, one JSON object on one line:
// {"failed_feeds":N,"update":<DesktopUpdateInfo or null>} or {"failed_feeds":N,"error":"…"}.
// Reading it back accepts nothing else; its error can only be ALL_FEEDS_FAILED.
inline constexpr std::string_view UPDATE_CHECK_PROGRAM = "halvoran-update-check";
std::string outcome_text(const UpdateCheckOutcome& outcome);
std::optional<UpdateCheckOutcome> parse_outcome_text(std::string_view text);

// The check behind desktop_update_check. On Linux it runs in the update check program beside
// the shell's executable: the TLS libraries a check loads cannot be unloaded again (OpenSSL pins
// itself), and in a process of their own they end with it instead of staying in the shell for
// the session. On Windows it is check_configured_feeds() (WinHTTP belongs to the system).
UpdateCheckOutcome run_configured_check();

// Test builds only (beside their test CA), a no-op in every other build: the end-to-end tests
// and the update path benchmark point the check and the install at their loopback feeds
// ($HALVORAN_TEST_UPDATE_FEEDS, addresses separated by spaces), and let this shell take itself
// for an older release ($HALVORAN_TEST_UPDATE_RUNNING_VERSION) so that a package of its own
// version is an update.
void apply_test_update_environment(std::vector<std::string>& feeds, UpdaterConfig& config);

// desktop_update_check's body: the compiled-in settings over update_candidate_urls() (a test
// build's environment applied); the answer as the command resolves it (a DesktopUpdateInfo
// object or null).
std::expected<nlohmann::ordered_json, std::string> desktop_update_check();

}  // namespace halvoran::updater

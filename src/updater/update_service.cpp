/*
 * Runs an update check from settings to answer. The builder takes a configuration, lets the caller
 * replace endpoints and add installer arguments, and copies it all into an Updater. Its check
 * walks the endpoints under one shared deadline, and for each one check_feed downloads the
 * document, has read_update_feed read it and compares versions. Failures travel as values, with a
 * flag that tells a missed deadline from other reasons.
 */
#include "updater/update_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updater/update_feed.h"
#include "updater_build.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater {
namespace {

using updater_download::TransferHandle;

// One GET of one feed, then its reading.
CheckAnswer check_feed(const std::string& url, const UpdaterConfig& config, const SemVer& current,
                       const std::vector<std::string>& installer_arguments,
                       std::chrono::steady_clock::time_point deadline) {
    TransferHandle handle;
    if (!handle.valid())
        return std::unexpected(CheckFailure{false, "the HTTP client could not be created"});
    auto settings = config.transfer;
    settings.deadline = deadline;
    // Has to come before the sink, the size cap and the header below: begin resets the handle and
    // drops whatever was set earlier.
    handle.begin(url, settings);
    std::string body;
    bool too_large = false;
    // Counts before appending, so body never grows past the cap, even when the server announces no
    // length. Returning false makes the transfer fail; body and too_large are captured by
    // reference and outlive perform.
    handle.set_body_sink([&](std::string_view piece) {
        if (body.size() + piece.size() > MAX_FEED_BYTES) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    });
    handle.set_max_body_bytes(MAX_FEED_BYTES);
    handle.add_header("Accept: application/json");

    if (auto failure = handle.perform()) {
        // Looked at first, because libcurl's own text would speak only of a failed write.
        if (too_large) return std::unexpected(CheckFailure{false, "the feed is larger than 1 MiB"});
        return std::unexpected(CheckFailure{handle.deadline_passed(), *failure});
    }
    const long status = handle.response_code();
    if (status == 204) return std::nullopt;
    if (status != 200)
        return std::unexpected(
            CheckFailure{false, fmt::format("the feed answered HTTP {}", status)});

    auto release = read_update_feed(body, config.target);
    if (!release) return std::unexpected(CheckFailure{false, release.error()});
    // An equal or older version is no update: with 0.2.193 running, a feed offering 0.2.193 or
    // 0.2.20 gives nullopt, not a failure.
    if (compare_semver(release->version, current) != std::strong_ordering::greater)
        return std::nullopt;
    UpdateOffer offer;
    offer.version = release->version_text;
    offer.notes = std::move(release->notes);
    offer.date = release->pub_date;
    offer.target = std::move(release->target);
    offer.download_url = std::move(release->url);
    offer.signature = std::move(release->signature);
    offer.installer_arguments = installer_arguments;
    return offer;
}

}  // namespace

bool parses_as_url(std::string_view url) {
    return updater_download::parse_transfer_url(url).has_value();
}

bool is_https_url(std::string_view url) {
    const auto parsed = updater_download::parse_transfer_url(url);
    // A URL can parse without a host, which leaves the field empty; such an address is refused
    // here whatever its scheme.
    if (!parsed || parsed->host.empty()) return false;
    std::string scheme = parsed->scheme;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https";
}

UpdaterConfig compiled_in_updater_config() {
    UpdaterConfig config;
    for (const auto feed : CONFIGURED_FEEDS) config.endpoints.emplace_back(feed);
    // With exceptions switched off, unreadable text yields a discarded value, which is not an
    // object, so pubkey stays empty.
    const auto settings = nlohmann::json::parse(UPDATER_CONFIG_JSON, nullptr, false);
    if (settings.is_object()) config.pubkey = settings["plugins"]["updater"].value("pubkey", "");
    config.current_version = HALVORAN_VERSION_TEXT;
    config.target = this_platform_target();
    // The check's 12-second deadline is its only limit; the connection gets all of it. The
    // transfer's own time-outs lie a second beyond it, so a feed that hangs always ends as a
    // missed deadline: two timers of the same length would race and sometimes name the hang
    // unusable metadata instead.
    config.transfer.connect_timeout = std::chrono::seconds(13);
    config.transfer.read_timeout = std::chrono::seconds(13);
    config.transfer.test_ca_file = updater_download::tls_test_ca_file();
    return config;
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

std::expected<void, std::string> UpdaterBuilder::set_endpoints(std::vector<std::string> urls) {
    // Every address is tested before the assignment, so a refusal leaves the earlier list whole.
    // An empty list passes here and is refused by build.
    for (const auto& url : urls) {
        if (!is_https_url(url))
            return std::unexpected(fmt::format("the endpoint is not an https address"));
    }
    config_.endpoints = std::move(urls);
    return {};
}

void UpdaterBuilder::add_installer_argument(std::string argument) {
    installer_arguments_.push_back(std::move(argument));
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) return std::unexpected("the updater has no endpoints");
    auto current = parse_semver(config_.current_version);
    if (!current) return std::unexpected("the running version is not a semantic version");
    // Only a trial: the lease ends with this if statement, and each transfer takes its own later.
    // It reports a library that cannot be loaded now, before any check starts.
    if (auto lease = updater_download::acquire_transfer_client(); !lease)
        return std::unexpected(lease.error());
    Updater updater;
    updater.config_ = config_;
    updater.current_ = std::move(*current);
    updater.endpoints_ = config_.endpoints;
    updater.installer_arguments_ = installer_arguments_;
    return updater;
}

CheckAnswer Updater::check(std::chrono::steady_clock::time_point deadline) const {
    CheckAnswer last = std::unexpected(CheckFailure{false, "the updater has no endpoints"});
    for (const auto& url : endpoints_) {
        last = check_feed(url, config_, current_, installer_arguments_, deadline);
        // An answer of "no update" is also a success, so it ends the loop as an offer does. After
        // HTTP 500 the next endpoint is asked; after a missed deadline it is not, as the shared
        // deadline has passed for it too.
        if (last || last.error().timed_out) return last;
    }
    return last;
}

UpdaterBuilder updater_builder(const UpdaterConfig& config) {
    return UpdaterBuilder(config);
}

}  // namespace halvoran::updater

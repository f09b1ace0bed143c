// The shell's update service: it fetches an update feed over https (GET, "Accept:
// application/json", capped at 1 MiB), reads the feed document, and offers an update only when
// the feed's version is newer than the running one in semantic-version order. Used the way a
// framework updater is used:
//
//   auto builder = updater_builder(compiled_in_updater_config());   // the compiled-in settings
//   if (!builder.set_endpoints({url})) ...;         // refuses anything but an https address
//   builder.add_installer_argument("/HALVORAN_RESTORE_TUNNEL=1");    // only the install flow
//   auto updater = builder.build();
//   auto answer = updater->check(deadline);         // blocks: run it on the blocking pool
//   // answer: an UpdateOffer, no update (nullopt), or a CheckFailure
//
// A check builds nothing that outlives it; any number may run at the same time.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/refused_offer.h"
#include "updater/release_date.h"
#include "updater/update_feed.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater {

// The updater settings of the compiled-in configuration, and how this build reaches servers.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;           // base64 of the minisign public-key text
    std::string current_version;  // the running version, "0.2.193"
    PlatformTarget target = LINUX_TARGET;
    updater_download::TransferSettings transfer;
    // The entry the package tool last refused as not one to install here: not offered again.
    std::optional<RefusedOffer> refused;
};

// The configured feeds and key, the running version, this platform's target, a test build's
// test CA from the environment.
UpdaterConfig compiled_in_updater_config();

// What a feed offers: read from the feed and carried to the install.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<ReleaseDate> date;
    std::string target;        // the platform entry taken, e.g. "linux-x86_64"
    std::string download_url;  // the package address
    std::string signature;     // the signature text exactly as the feed gave it
    std::vector<std::string> installer_arguments;
};

struct CheckFailure {
    bool timed_out = false;  // the deadline passed before the server's answer was read
    std::string detail;      // the service's own reason (never shown to the user)
};

using CheckAnswer = std::expected<std::optional<UpdateOffer>, CheckFailure>;

class Updater {
  public:
    // Asks each endpoint in turn until one answers; the first answer decides. A feed answering
    // 204 has no update. Blocks until the answer or the deadline.
    CheckAnswer check(std::chrono::steady_clock::time_point deadline) const;

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    const std::vector<std::string>& installer_arguments() const { return installer_arguments_; }

  private:
    friend class UpdaterBuilder;
    UpdaterConfig config_;
    SemVer current_;
    std::vector<std::string> endpoints_;
    std::vector<std::string> installer_arguments_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterConfig config);
    // Replaces the endpoints; refused (nothing changes) unless every one is an https URL.
    std::expected<void, std::string> set_endpoints(std::vector<std::string> urls);
    void add_installer_argument(std::string argument);
    // Fails without endpoints or when the running version is not a semantic version.
    std::expected<Updater, std::string> build() const;

  private:
    UpdaterConfig config_;
    std::vector<std::string> installer_arguments_;
};

UpdaterBuilder updater_builder(const UpdaterConfig& config);

// True for an absolute URL with the scheme "https" (any case) and a host.
bool is_https_url(std::string_view url);
// True when the text parses as an absolute URL of any scheme.
bool parses_as_url(std::string_view url);

}  // namespace halvoran::updater

#include "updater/install_flow.h"

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "core/shell_log.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "services/handoff_files.h"
#include "updater/install_guard.h"
#include "updater/update_check.h"
#include "updater_build.h"
#include "updater_download/update_signature.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;
namespace dl = updater_download;

// Frees the install flag on every way out, unless the process is handing over.
class InstallFlag {
  public:
    ~InstallFlag() {
        if (!kept_) end_install();
    }
    void keep_for_hand_over() { kept_ = true; }

  private:
    bool kept_ = false;
};

std::string_view window_intent_word(const core::WindowHandoffState& state) {
    if (state.minimized) return "minimized";
    return state.visible ? "shown" : "hidden";
}

// The verified package: its bytes, or for an installer that takes the file
// (platform::UpdateInstaller::takes_package_file) the cache file itself, open and read by the
// check.
struct VerifiedPackage {
    std::span<const uint8_t> bytes;
    std::optional<platform::VerifiedPackageFile> file;
};

// A complete download, ready for the check: the cache file opened, for an installer that takes
// the file, else its bytes in memory.
struct LoadedPackage {
    fs::path path;
    std::optional<core::FileDescriptor> file;
    std::string bytes;

    std::span<const uint8_t> byte_span() const {
        return std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // The check reads the very descriptor that is handed over.
    std::expected<void, std::string> verify(std::string_view config_json,
                                            std::string_view signature) const {
        if (file) return dl::verify_update_signature_file(config_json, *file, signature);
        return dl::verify_update_signature_bytes(config_json, byte_span(), signature);
    }
    VerifiedPackage verified() const {
        if (file) return {{}, platform::VerifiedPackageFile{path, &*file}};
        return {byte_span(), std::nullopt};
    }
};

std::expected<LoadedPackage, dl::UpdateDownloadError> load_package(const fs::path& path,
                                                                   bool as_file) {
    LoadedPackage package{path, std::nullopt, {}};
    if (as_file) {
        auto file = core::open_file(path, core::FileOpen::read);
        if (!file)
            return std::unexpected(
                dl::UpdateDownloadError{dl::DownloadErrorKind::cache, file.error()});
        package.file = std::move(*file);
    } else {
        auto bytes = dl::read_cached_update_package(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        package.bytes = std::move(*bytes);
    }
    return package;
}

// The hand-over of a verified package (steps after the signature check). The cache file is
// still on disk until the installer is known to be able to take the package.
std::expected<InstallEnd, std::string> hand_over(const InstallEnvironment& env,
                                                 const UpdateOffer& offer,
                                                 const fs::path& cache_file,
                                                 const VerifiedPackage& package,
                                                 bool restore_tunnel, InstallFlag& flag) {
    auto window_path = env.window_handoff_path();
    if (!window_path) return std::unexpected(window_path.error());
    const auto state = env.capture_window();
    if (auto written = core::write_window_handoff(*window_path, offer.version, env.now_unix(),
                                                  state, std::nullopt);
        !written) {
        return std::unexpected(written.error());
    }
    core::log_event("info", "window.update_handoff_written",
                    fmt::format("post-update window intent={} focused={} target={}",
                                window_intent_word(state), state.focused, offer.version));

    auto update_path = env.update_handoff_path();
    if (!update_path) return std::unexpected(update_path.error());
    if (restore_tunnel) {
        if (auto written = core::write_update_handoff(*update_path, offer.version, env.now_unix());
            !written) {
            dl::remove_file_quietly(*window_path);
            return std::unexpected(written.error());
        }
    } else {
        // A hand-off left by an earlier attempt must not restore the tunnel after this update.
        dl::remove_file_quietly(*update_path);
    }
    core::log_event(
        "info", "authorization.requested",
        fmt::format("authorization boundary origin=update-install target={} restore_tunnel={}",
                    offer.version, restore_tunnel));

    auto& installer = env.installer();
    auto drop_handoffs = [&] {
        dl::remove_file_quietly(*update_path);
        dl::remove_file_quietly(*window_path);
    };
    // A platform that cannot install at all keeps the verified package for a later attempt.
    if (auto installable = installer.check_installable(); !installable) {
        drop_handoffs();
        return std::unexpected(map_installer_error(installable.error()));
    }
    // The package leaves the update cache now: held in memory, or moved by the installer.
    if (!package.file) dl::remove_file_quietly(cache_file);

    platform::InstallRequest request;
    request.package = package.bytes;
    request.package_file = package.file;
    request.version = offer.version;
    request.signature = offer.signature;
    request.shell_args = env.shell_args;
    request.installer_arguments = offer.installer_arguments;
    request.restore_tunnel = restore_tunnel;
    auto installed = installer.install(request);
    if (!installed) {
        drop_handoffs();
        if (package.file) dl::remove_file_quietly(cache_file);
        return std::unexpected(map_installer_error(installed.error()));
    }
    if (*installed == platform::InstallHandover::process_ends) {
        flag.keep_for_hand_over();
        return InstallEnd::process_ending;
    }
    return InstallEnd::installed;
}

}  // namespace

void wait_for_process_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string map_installer_error(std::string_view) {
    return std::string(INSTALLER_FAILED);
}

std::expected<InstallEnd, std::string> install_desktop_update(const InstallEnvironment& env,
                                                              std::string_view requested_version,
                                                              bool restore_tunnel,
                                                              const dl::ProgressSink& progress) {
    if (!try_begin_install()) return std::unexpected(std::string(INSTALL_BUSY));
    InstallFlag flag;
    // The client library stays loaded for the feeds and the download, and goes with the
    // install's end.
    const auto lease = dl::acquire_transfer_client();

    auto client = env.build_client();
    if (!client) return std::unexpected(dl::format_download_error(client.error()));

    std::optional<std::string> pinned;
    bool signature_failed = false;
    bool transfer_failed = false;
    for (const auto& feed : env.feeds) {
        auto answer = check_update_candidate(env.config, feed, restore_tunnel);
        if (std::holds_alternative<CandidateError>(answer)) continue;
        if (std::holds_alternative<NoUpdate>(answer)) {
            if (!pinned) return std::unexpected(std::string(INSTALL_UP_TO_DATE));
            continue;
        }
        const auto& offer = std::get<UpdateOffer>(answer);
        if (!pinned) pinned = offer.version;
        if (offer.version != *pinned) continue;
        if (*pinned != requested_version) {
            core::log_event("info", "update.target_refreshed",
                            fmt::format("desktop update target refreshed requested={} actual={}",
                                        requested_version, offer.version));
        }
        auto cache_file =
            dl::update_cache_file_path(env.app_cache_dir, offer.version, offer.signature);
        if (!cache_file) return std::unexpected(cache_file.error());

        // An installer that takes the package's file gets the cache file itself, checked
        // through the descriptor it keeps: the bytes are read once, by the check.
        const bool as_file = env.installer().takes_package_file();
        for (int round = 1; round <= DOWNLOAD_ROUNDS_PER_CANDIDATE; ++round) {
            // The cache file is checked as it grows, so that little is left to read after the
            // last byte; when that check could not follow the file, it is checked whole below.
            std::optional<dl::GrowingFileCheck> growing;
            if (as_file) growing.emplace(env.config_json, offer.signature, *cache_file);
            const dl::ProgressSink followed = [&](const core::DesktopUpdateProgress& p) {
                growing->written(p.downloaded);
                if (progress) progress(p);
            };
            auto downloaded = dl::download_update_package(*client, offer.download_url, *cache_file,
                                                          as_file ? followed : progress);
            if (downloaded && growing) {
                if (auto checked = growing->finish(); checked && checked->verified) {
                    const LoadedPackage package{downloaded->path, std::move(checked->file), {}};
                    return hand_over(env, offer, *cache_file, package.verified(), restore_tunnel,
                                     flag);
                }
            }
            auto package = downloaded ? load_package(downloaded->path, as_file)
                                      : std::unexpected(downloaded.error());
            if (!package) {
                transfer_failed = true;
                core::report_shell_error(fmt::format(
                    "desktop updater: resumable candidate transfer failed ({}); trying a backup",
                    dl::format_download_error(package.error())));
                break;
            }
            if (auto verified = package->verify(env.config_json, offer.signature); !verified) {
                signature_failed = true;
                dl::remove_file_quietly(*cache_file);
                core::report_shell_error(
                    fmt::format("desktop updater: candidate signature failed ({}); discarded cache",
                                verified.error()));
                continue;
            }
            return hand_over(env, offer, *cache_file, package->verified(), restore_tunnel, flag);
        }
    }
    if (signature_failed) return std::unexpected(std::string(INSTALL_SIGNATURE_FAILED));
    if (transfer_failed) return std::unexpected(std::string(INSTALL_TRANSFER_FAILED));
    return std::unexpected(std::string(INSTALL_NO_METADATA));
}

InstallEnvironment shell_install_environment(
    std::function<core::WindowHandoffState()> capture_window) {
    InstallEnvironment env;
    env.config = compiled_in_updater_config();
    const auto& feeds = update_candidate_urls();
    env.feeds.assign(feeds.begin(), feeds.end());
    env.build_client = [] { return dl::build_update_http_client(); };
    env.app_cache_dir = platform::app_cache_dir();
    env.config_json = std::string(UPDATER_CONFIG_JSON);
    env.capture_window = std::move(capture_window);
    env.window_handoff_path = [] { return core::window_handoff_path(); };
    env.update_handoff_path = [] { return core::update_handoff_path(); };
    env.installer = []() -> platform::UpdateInstaller& { return platform::update_installer(); };
    auto line = platform::command_line();
    if (!line.empty()) env.shell_args.assign(line.begin() + 1, line.end());
    env.now_unix = core::unix_time_secs;
    apply_test_update_environment(env.feeds, env.config);
    env.config.refused = load_refused_offer();
    return env;
}

}  // namespace halvoran::updater

// desktop_update_install: asks the feeds again for the current offer, downloads the package into
// the resumable update cache, checks its signature, leaves the window hand-off (and, when the
// tunnel is to be restored, the update hand-off) for the next shell and gives the package to the
// platform's installer. One install at a time per process; every way out but the hand-over that
// ends the process frees the flag again.
//
// Blocks for the whole download: runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"
#include "services/handoff_files.h"
#include "updater/update_service.h"
#include "updater_download/update_download.h"

namespace halvoran::updater {

inline constexpr int DOWNLOAD_ROUNDS_PER_CANDIDATE = 2;

inline constexpr std::string_view INSTALL_BUSY = "an update is already being installed";
inline constexpr std::string_view INSTALL_UP_TO_DATE =
    "Halvoran is already up to date; check again to refresh the update status";
inline constexpr std::string_view INSTALL_SIGNATURE_FAILED =
    "the update downloaded, but its signature did not verify; the cached copy was discarded—please "
    "report this if Retry fails again";
inline constexpr std::string_view INSTALL_TRANSFER_FAILED =
    "the update download was interrupted; progress was saved—check your network, then Retry to "
    "continue";
inline constexpr std::string_view INSTALL_NO_METADATA =
    "no download server supplied usable metadata for this update";
inline constexpr std::string_view INSTALLER_FAILED =
    "the verified update downloaded, but the installer could not apply it";

// Everything the install reaches outside itself, so tests can point it at their own feeds,
// cache, window and installer.
struct InstallEnvironment {
    UpdaterConfig config;  // the feed check's settings; its endpoints are replaced per feed
    std::vector<std::string> feeds;  // in the order they are asked
    std::function<
        std::expected<updater_download::UpdateHttpClient, updater_download::UpdateDownloadError>()>
        build_client;
    std::optional<std::filesystem::path> app_cache_dir;
    std::string config_json;  // the configuration text that holds the updater public key
    std::function<core::WindowHandoffState()> capture_window;
    std::function<std::expected<std::filesystem::path, std::string>()> window_handoff_path;
    std::function<std::expected<std::filesystem::path, std::string>()> update_handoff_path;
    std::function<platform::UpdateInstaller&()> installer;
    std::vector<std::string> shell_args;  // this shell's own arguments, without the program
    std::function<uint64_t()> now_unix;
};

// The running shell's environment: the compiled-in feeds and key, the application directories,
// the main window (as `capture_window` sees it) and the platform's installer.
InstallEnvironment shell_install_environment(
    std::function<core::WindowHandoffState()> capture_window);

enum class InstallEnd : uint8_t {
    installed,       // the installer returned: the web UI restarts the application
    process_ending,  // the successor runs and this process is ending; the flag stays taken
};

// `map_installer_error`: whatever the install operation said, the user sees one text.
std::string map_installer_error(std::string_view installer_error);

// After a hand-over the process is ending; the command must not answer in the meantime (the page
// would take an answer as "the installer returned" and restart the application a second time).
[[noreturn]] void wait_for_process_end();

std::expected<InstallEnd, std::string> install_desktop_update(
    const InstallEnvironment& env, std::string_view requested_version, bool restore_tunnel,
    const updater_download::ProgressSink& progress);

}  // namespace halvoran::updater

// The Windows build's package download until its transfers exist there: the install flow gets a
// network error from every step, so an install fails with a text instead of the shell failing to
// build. Linked only while src/updater_download/update_download.cpp is left out.
#include <fmt/format.h>

#include "updater_download/curl_lease.h"
#include "updater_download/https_transfer.h"
#include "updater_download/update_download.h"

namespace halvoran::updater_download {
namespace {
constexpr std::string_view UNAVAILABLE = "updates are not available in this Windows build yet";
UpdateDownloadError unavailable() {
    return {DownloadErrorKind::network, std::string(UNAVAILABLE)};
}
}  // namespace

CurlLease::~CurlLease() = default;
std::expected<CurlLease, std::string> acquire_curl() {
    return std::unexpected(std::string(UNAVAILABLE));
}
TransferHandle::~TransferHandle() = default;

std::string format_download_error(const UpdateDownloadError& error) {
    switch (error.kind) {
        case DownloadErrorKind::network:
            return fmt::format("network transfer failed: {}", error.detail);
        case DownloadErrorKind::invalid_response:
            return fmt::format("download server response was invalid: {}", error.detail);
        case DownloadErrorKind::cache:
            return fmt::format("update cache failed: {}", error.detail);
        case DownloadErrorKind::too_large:
            return "update package exceeds 512 MiB";
    }
    return std::string(UNAVAILABLE);
}

std::expected<std::filesystem::path, std::string> update_cache_file_path(
    const std::optional<std::filesystem::path>&, std::string_view, std::string_view) {
    return std::unexpected(std::string(UNAVAILABLE));
}

std::expected<UpdateHttpClient, UpdateDownloadError> build_update_http_client() {
    return std::unexpected(unavailable());
}

std::expected<DownloadedPackage, UpdateDownloadError> download_update_package(
    UpdateHttpClient&, const std::string&, const std::filesystem::path&, const ProgressSink&) {
    return std::unexpected(unavailable());
}

std::expected<std::string, UpdateDownloadError> read_cached_update_package(
    const std::filesystem::path&) {
    return std::unexpected(unavailable());
}

void remove_file_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace halvoran::updater_download

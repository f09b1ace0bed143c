// The update package download: a resumable, size-capped cache file per offered build, filled by
// range requests over https with five attempts per call, progress reported as it grows.
//
//   auto client = build_update_http_client();                  // once per install call
//   auto path = update_cache_file_path(platform::app_cache_dir(), offer_version, offer_signature);
//   auto package = download_update_package(*client, package_url, *path,
//                                          [&](const core::DesktopUpdateProgress& p) { ... });
//   // package->path is the complete cache file (package->size bytes); verify it with
//   // verify_update_signature_file (update_signature.h); read_cached_update_package reads it
//   whole.
//
// download_update_package blocks for the whole transfer: call it on the blocking pool (a body
// attached with BodyRuns::on_blocking_pool), or use start_update_package_download, which runs it
// there (core::spawn_blocking) and hands the result to a callback. Never call it on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/result_records.h"
#include "updater_download/https_transfer.h"

namespace halvoran::updater_download {

inline constexpr uint64_t MAX_UPDATE_PACKAGE_BYTES = 512ull * 1024 * 1024; /* 512 MiB */
inline constexpr int DOWNLOAD_ATTEMPTS_PER_ROUND = 5;
inline constexpr int UPDATE_DOWNLOAD_CONNECT_TIMEOUT_SECS = 10;
inline constexpr int UPDATE_DOWNLOAD_READ_TIMEOUT_SECS = 30;
// The largest piece the download writes and reports at once.
inline constexpr uint64_t DOWNLOAD_PIECE_BYTES = 4ull * 1024 * 1024; /* 4 MiB */

inline constexpr std::string_view UPDATE_CACHE_DIR_NAME = "updates";
#ifdef _WIN32
inline constexpr std::string_view CACHE_OS = "windows";
#else
inline constexpr std::string_view CACHE_OS = "linux";
#endif
inline constexpr std::string_view CACHE_ARCH = "x86_64";
inline constexpr std::string_view CACHE_DIR_UNAVAILABLE =
    "Halvoran could not locate its update cache";
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

enum class DownloadErrorKind : uint8_t { network, invalid_response, cache, too_large };

struct UpdateDownloadError {
    DownloadErrorKind kind = DownloadErrorKind::network;
    std::string detail;  // empty for too_large
    bool operator==(const UpdateDownloadError&) const = default;
};

// "network transfer failed: {}", "download server response was invalid: {}",
// "update cache failed: {}", "update package exceeds 512 MiB".
std::string format_download_error(const UpdateDownloadError& error);

// "bytes <start>-<end>/<total or *>"; total absent for "*".
struct ContentRange {
    uint64_t start = 0;
    std::optional<uint64_t> total;
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A 416's Content-Range confirms a complete cache file only as "bytes */<offset>".
bool confirms_complete_length(std::string_view value, uint64_t offset);

// Whether the bytes gathered since the last piece make a piece: DOWNLOAD_PIECE_BYTES of them, or
// enough to change the whole percentage of the file's length (`written`). The transport hands
// the body over 16 KiB at a time; a progress message for each would be thousands of page
// updates for one package, while this way every whole percent is still reported when reached.
bool piece_is_complete(uint64_t written, uint64_t gathered, std::optional<uint64_t> total);

// "HTTP 503 Service Unavailable"; "HTTP 799 <unknown status code>".
std::string http_status_text(long status);

// Every character but ASCII letters, digits, "-", "." and "_" becomes one "_" (one per
// character, however many bytes it takes in UTF-8).
std::string sanitize_cache_version(std::string_view version);
// "desktop-<version>-<linux or windows>-x86_64-<sha-256 of the signature text, lower-case hex>.part"
std::string update_cache_file_name(std::string_view version, std::string_view signature_text);
// <cache dir>/updates/<file name>; creates "updates" (and parents) when missing. Errors:
// CACHE_DIR_UNAVAILABLE without a cache directory, "update cache failed: <system text>".
std::expected<std::filesystem::path, std::string> update_cache_file_path(
    const std::optional<std::filesystem::path>& app_cache_dir, std::string_view version,
    std::string_view signature_text);

// The download client of one install call: the safe transfer settings with the updater's
// time-outs. One call uses it at a time (a second caller waits for the first).
class UpdateHttpClient {
  public:
    explicit UpdateHttpClient(TransferSettings settings);
    const TransferSettings& settings() const { return settings_; }
    TransferHandle& handle() { return *handle_; }
    std::mutex& mutex() { return *mutex_; }

  private:
    TransferSettings settings_;
    std::unique_ptr<TransferHandle> handle_;
    std::unique_ptr<std::mutex> mutex_;
};

// Connect time-out 10 s, read time-out 30 s, no total time-out, no proxy; a test build's test
// CA from the environment. Fails (kind network, the library's text) when libcurl cannot start.
std::expected<UpdateHttpClient, UpdateDownloadError> build_update_http_client();
// The same with settings chosen by the caller (tests: shorter time-outs, the test CA).
std::expected<UpdateHttpClient, UpdateDownloadError> build_update_http_client(
    TransferSettings settings);

using ProgressSink = std::function<void(const core::DesktopUpdateProgress&)>;

struct DownloadedPackage {
    std::filesystem::path path;  // the complete cache file
    uint64_t size = 0;
};

// Up to five attempts, each resuming from the cache file's length; see the header comment.
// Progress: one message when the file is opened and one per piece written (piece_is_complete).
std::expected<DownloadedPackage, UpdateDownloadError> download_update_package(
    UpdateHttpClient& client, const std::string& url, const std::filesystem::path& cache_file,
    const ProgressSink& progress);

// Runs download_update_package on the blocking pool and calls `done` there with its result
// (BACKGROUND_TASK_FAILED as a cache error when the body threw). The client must outlive it.
void start_update_package_download(
    UpdateHttpClient& client, std::string url, std::filesystem::path cache_file,
    ProgressSink progress,
    std::function<void(std::expected<DownloadedPackage, UpdateDownloadError>)> done);

// The whole cache file in memory: too_large above 512 MiB (the file is kept), cache with the
// system's text when it cannot be read.
std::expected<std::string, UpdateDownloadError> read_cached_update_package(
    const std::filesystem::path& cache_file);

// Deletes the file; every error is ignored.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace halvoran::updater_download

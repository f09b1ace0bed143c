/*
 * Fetches an update package into a cache file and resumes a partial one. download_update_package
 * holds the client's mutex, measures the cache file before each attempt and builds an Attempt that
 * asks the server for the remaining bytes. The transfer's header and body callbacks feed that
 * Attempt, whose decide() turns the status into a write position or an early end before a body
 * byte reaches the file. An attempt ends as complete, retry or fatal, and a retry normally
 * continues from what is already on disk. The other functions name the cache file, parse
 * Content-Range and word the errors.
 */
#include "updater_download/update_download.h"

#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "core/atomic_write.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/runtime.h"

namespace halvoran::updater_download {
namespace {

// One optional "+" and at least one digit, digits only, no overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    // Only one sign is dropped, so "+5" gives 5 while "+" and "++5" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The builtins return true when the result does not fit, so 18446744073709551615 is
        // accepted and 18446744073709551616 is refused at its last digit instead of wrapping to 0.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Supplies the phrase for http_status_text. The views point at string literals and stay valid
// after the return, and a number without an entry still gets a printable text.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

// The bytes are taken as unsigned so that values from 0x80 up compare as more than 126 and are
// refused.
bool visible_ascii_or_tab(std::string_view text) {
    for (unsigned char c : text) {
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    }
    return true;
}

// Strips blanks at both ends, and at the back also the CR and LF a header line may still carry.
// Otherwise the visible-text check in on_header would refuse a value that merely ends in a line
// break.
std::string_view trim_header_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Only the line is lowered, so name must be passed in lower case. The colon has to follow the name
// directly: "Content-Range: bytes 0-9/10" matches "content-range", "Content-Range-X: 1" does not.
bool header_name_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

// The detail is only the variable part; format_download_error puts the sentence for the kind in
// front of it.
UpdateDownloadError network(std::string detail) {
    return {DownloadErrorKind::network, std::move(detail)};
}
UpdateDownloadError invalid(std::string detail) {
    return {DownloadErrorKind::invalid_response, std::move(detail)};
}
UpdateDownloadError cache(std::string detail) {
    return {DownloadErrorKind::cache, std::move(detail)};
}
UpdateDownloadError too_large() {
    return {DownloadErrorKind::too_large, {}};
}

// How one attempt ended.
struct AttemptEnd {
    // complete means the cache file is taken as whole, retry lets download_update_package try
    // again from the file's current length, and fatal ends the call at once with error.
    enum class Kind : uint8_t { complete, retry, fatal } kind = Kind::retry;
    UpdateDownloadError error;
};

// One request and what it does to the cache file. The transfer calls back into it from inside
// perform(), on this thread.
class Attempt {
  public:
    // Keeps references to the handle, the path and the sink, so all three must outlive the
    // attempt. offset must be the cache file's current length and at most
    // MAX_UPDATE_PACKAGE_BYTES, which download_update_package checks first.
    Attempt(TransferHandle& handle, const std::filesystem::path& cache_file, uint64_t offset,
            const ProgressSink& progress)
        : handle_(handle), cache_file_(cache_file), offset_(offset), progress_(progress) {}

    // Sends the request and turns the outcome into an AttemptEnd. An end set by a callback comes
    // first, then a response without a body is judged, then the gathered rest is written and the
    // file closed, and only then are stream errors and the length weighed.
    AttemptEnd run(const std::string& url, const TransferSettings& settings) {
        handle_.begin(url, settings);
        // A larger receive buffer where the transport allows it (TLS hands over one record of
        // at most 16 KiB at a time whatever it is); the pieces written are gathered below.
        handle_.set_piece_bytes(256 * 1024);
        // Both sinks capture this, so the attempt has to stay in place until perform() returns.
        // The next attempt uses the same handle and installs its own sinks before it starts.
        handle_.set_header_sink([this](std::string_view line) { on_header(line); });
        handle_.set_body_sink([this](std::string_view piece) { return on_body(piece); });
        handle_.add_header("Accept: application/octet-stream");
        // With 4000 bytes cached this asks for "bytes=4000-", everything from the 4001st byte on.
        // An offset of 0 sends no Range header and so requests the whole package.
        if (offset_ > 0) handle_.add_header(fmt::format("Range: bytes={}-", offset_));

        const auto failure = handle_.perform();
        // A callback that sets end_ also stops the transfer, so its reason has to win over
        // whatever perform() says about the interruption.
        if (end_) return close_and(std::move(*end_));

        const long code = handle_.response_code();
        // Redirect and interim codes are no answer about the package: a connection lost after a
        // 302 is a network failure, whereas a 503 whose stream broke is still judged by its
        // status.
        const bool final_head = code >= 200 && !(code >= 300 && code < 400);
        // No body byte arrived, so on_body never ran decide(). It runs here so that an empty 404
        // or 416 is still handled by its status.
        if (!decided_) {
            if (failure && !final_head) return {AttemptEnd::Kind::retry, network(*failure)};
            decide();
            if (end_) return close_and(std::move(*end_));
        }
        // What the body brought since the last piece goes into the file however it ended, so a
        // failed stream is resumed from every byte received.
        if (!piece_.empty()) {
            // piece_ can hold a tail that never satisfied piece_is_complete, such as the bytes
            // received just before the connection dropped.
            write_piece();
            if (end_) return close_and(std::move(*end_));
        }
        // The body is over: cleanly, or by an error of the stream.
        // A body shorter than its announced length is the length check's to report ("received
        // 4000 of 5000 bytes"), not a failure of the stream.
        const bool stream_failed = failure.has_value() && !handle_.body_ended_early();
        if (file_.get() != core::NO_NATIVE_FILE) {
            // Closing explicitly brings out an error that the system reports only at close. It is
            // fatal even when the stream failed too, since the bytes on disk can then not be
            // relied on for a resume.
            if (auto closed = core::close_file(file_); !closed)
                return {AttemptEnd::Kind::fatal, cache(closed.error())};
        }
        if (stream_failed) return {AttemptEnd::Kind::retry, network(*failure)};
        // Without a known total this test is skipped and a cleanly ended body counts as the whole
        // package.
        if (total_ && downloaded_ != *total_) {
            return {AttemptEnd::Kind::retry,
                    network(fmt::format("received {} of {} bytes", downloaded_, *total_))};
        }
        return {AttemptEnd::Kind::complete, {}};
    }

  private:
    // The result of this close is not looked at, because the end being returned already carries
    // the outcome to report.
    AttemptEnd close_and(AttemptEnd end) {
        file_.close();
        return end;
    }

    void on_header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or an interim answer): only its own headers count.
            content_range_.reset();
        } else if (!content_range_ && header_name_is(line, "content-range")) {
            const auto value =
                trim_header_space(line.substr(std::string_view("content-range:").size()));
            // A value with other bytes is stored as an empty string, which both parsers refuse.
            // Because something is stored either way, the first Content-Range line of a response
            // is the one that counts.
            content_range_ = visible_ascii_or_tab(value) ? std::string(value) : std::string();
        }
    }

    // Called for each piece of the body as it arrives; false stops the transfer. A false return
    // leaves end_ set, which is how run() learns the reason.
    bool on_body(std::string_view piece) {
        const size_t n = piece.size();
        // The headers are complete once body bytes come, so the status and Content-Range can be
        // judged now, before these bytes are gathered.
        if (!decided_) decide();
        if (end_) return false;  // not a body that goes into the file: stop the transfer
        uint64_t after = 0;
        // after is the length the file would have with this piece included. Gathered but unwritten
        // bytes count too, so the cap is applied before they reach the disk, and a sum that
        // overflows is treated as above it.
        if (__builtin_add_overflow(downloaded_ + piece_.size(), static_cast<uint64_t>(n), &after)) {
            after = UINT64_MAX;
        }
        // Exactly 536870912 bytes are still allowed; one more is refused.
        if (after > MAX_UPDATE_PACKAGE_BYTES) {
            // Closed before it is deleted, because Windows can refuse to remove a file that is
            // still open. If it stayed, the next call would resume a package already known to be
            // too long.
            file_.close();
            remove_file_quietly(cache_file_);
            end_ = AttemptEnd{AttemptEnd::Kind::fatal, too_large()};
            return false;
        }
        piece_.append(piece);
        if (piece_is_complete(downloaded_, piece_.size(), total_)) {
            write_piece();
            if (end_) return false;
        }
        return true;
    }

    // Writes the gathered piece at the current position and reports the new length.
    void write_piece() {
        // Writes at the position that decide() set or the last write left. downloaded_ moves only
        // after the write succeeded, so progress does not count bytes whose write failed.
        if (auto written = core::write_all(file_, piece_); !written) {
            end_ = AttemptEnd{AttemptEnd::Kind::fatal, cache(written.error())};
            return;
        }
        downloaded_ += piece_.size();
        piece_.clear();
        post_progress();
    }

    void post_progress() {
        // The sink may be empty; calling an empty std::function would throw.
        if (progress_) progress_(core::DesktopUpdateProgress{downloaded_, total_});
    }

    // What the response's status says about the body that follows.
    void decide() {
        // Set on entry whatever the outcome, so a response is judged once: by the first body piece
        // or, when none came, by run().
        decided_ = true;
        const long code = handle_.response_code();
        bool truncate = false;
        // A 200 carries the whole package even when a range was requested, so the old content is
        // cut and counting starts at 0.
        if (code == 200) {
            total_ = handle_.content_length();
            truncate = true;
        } else if (code == 206) {
            // The body may be appended only if it begins exactly where the file ends. With 4000
            // bytes cached, "bytes 4000-4999/5000" is accepted and sets the total to 5000, while
            // "bytes 0-4999/5000" ends the attempt, because writing it at 4000 would corrupt the
            // file.
            const std::string value = content_range_.value_or("");
            const auto range = parse_content_range(value);
            if (!range) {
                end_ =
                    AttemptEnd{AttemptEnd::Kind::retry, invalid("invalid Content-Range " + value)};
                return;
            }
            if (range->start != offset_) {
                end_ = AttemptEnd{AttemptEnd::Kind::retry,
                                  invalid(fmt::format("Content-Range starts at {}, expected {}",
                                                      range->start, offset_))};
                return;
            }
            total_ = range->total;
        } else if (code == 416) {
            // Only a file that exists can be complete: without one, the server's claim about a
            // range nobody asked for says nothing about this package.
            if (offset_ > 0 && confirms_complete_length(content_range_.value_or(""), offset_)) {
                end_ = AttemptEnd{AttemptEnd::Kind::complete, {}};
                return;
            }
            // The cached bytes are dropped so that the next attempt measures a length of 0 and
            // asks for the whole package instead of repeating the refused range.
            remove_file_quietly(cache_file_);
            end_ = AttemptEnd{AttemptEnd::Kind::retry, invalid("cached offset is no longer valid")};
            return;
        } else if (code == 408 || code == 429 || (code >= 500 && code <= 599)) {
            // Time-outs, rate limits and server errors can pass, so they use up one attempt and
            // keep the cache file.
            end_ = AttemptEnd{AttemptEnd::Kind::retry, network(http_status_text(code))};
            return;
        } else {
            // A status not handled above, such as 404 or a redirect that remained the last
            // response, ends the whole call without another attempt.
            end_ = AttemptEnd{AttemptEnd::Kind::fatal, invalid(http_status_text(code))};
            return;
        }

        // Reached only for a 200 or an accepted 206, so the text of an error page is never written
        // into the cache file.
        auto opened = core::open_file(cache_file_, core::FileOpen::read_write);
        if (!opened) {
            end_ = AttemptEnd{AttemptEnd::Kind::fatal, cache(opened.error())};
            return;
        }
        file_ = std::move(*opened);
        if (truncate) {
            // Cut in place rather than deleted and created anew, so a reader that already has the
            // file open keeps the same file and can tell from the reported length of 0 that it
            // started again.
            if (auto cut = core::truncate_file(file_, 0); !cut) {
                end_ = AttemptEnd{AttemptEnd::Kind::fatal, cache(cut.error())};
                return;
            }
            downloaded_ = 0;
        } else {
            // write_piece writes at the current position, so that has to be moved past the cached
            // bytes or they would be overwritten.
            if (auto placed = core::seek_file(file_, offset_); !placed) {
                end_ = AttemptEnd{AttemptEnd::Kind::fatal, cache(placed.error())};
                return;
            }
            downloaded_ = offset_;
        }
        // The first report comes after the file is open and in its starting state, so a listener
        // can open it by path. It also shows the resumed length at once, such as 4000 of 5000
        // bytes.
        post_progress();
    }

    TransferHandle& handle_;
    const std::filesystem::path& cache_file_;
    uint64_t offset_ = 0;
    const ProgressSink& progress_;

    // Absent until the current response sends the header; decide() treats absent and empty alike.
    std::optional<std::string> content_range_;
    bool decided_ = false;
    // Once set, the outcome is final: on_body takes no more data and run() returns it.
    std::optional<AttemptEnd> end_;
    core::FileDescriptor file_;
    uint64_t downloaded_ = 0;  // in the file
    std::string piece_;        // received, not yet written
    // From the content length on a 200, or the number after the slash on a 206. Absent when the
    // server gives no length or "*".
    std::optional<uint64_t> total_;
};

// The resume offset: the cache file's length, 0 when there is none.
std::expected<uint64_t, UpdateDownloadError> cached_length(
    const std::filesystem::path& cache_file) {
    // Measured anew for each attempt, because the one before may have added to the file or removed
    // it.
    const auto facts = core::path_facts(cache_file);
    if (!facts) return std::unexpected(cache(facts.error()));
    return facts->size;
}

std::expected<DownloadedPackage, UpdateDownloadError> complete_package(
    const std::filesystem::path& cache_file) {
    // The size comes from the file and not from the attempt's counter, since a confirming 416 ends
    // the attempt before that counter is set.
    const auto facts = core::path_facts(cache_file);
    if (!facts) return std::unexpected(cache(facts.error()));
    if (!facts->exists)
        return std::unexpected(
            cache(std::make_error_code(std::errc::no_such_file_or_directory).message()));
    if (!facts->regular) return std::unexpected(cache(std::string(core::NOT_A_REGULAR_FILE)));
    if (facts->size > MAX_UPDATE_PACKAGE_BYTES) return std::unexpected(too_large());
    return DownloadedPackage{cache_file, facts->size};
}

}  // namespace

// For a 100 MiB package a whole percent is 1 MiB and comes first; for a 512 MiB one it is about
// 5.1 MiB, so the 4 MiB limit comes first. The limit does not depend on total, so gathering stays
// bounded when the length is unknown.
bool piece_is_complete(uint64_t written, uint64_t gathered, std::optional<uint64_t> total) {
    if (gathered >= DOWNLOAD_PIECE_BYTES) return true;
    return core::progress_percent(written + gathered, total) != core::progress_percent(written, total);
}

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
    // The switch covers each enumerator, but an enum object can hold other values, so a return is
    // still needed after it.
    return "update package exceeds 512 MiB";
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
    if (value.size() < 6 || !value.starts_with("bytes ")) return std::nullopt;
    const std::string_view rest = value.substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view range = rest.substr(0, slash), total_part = rest.substr(slash + 1);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = parse_decimal_u64(range.substr(0, dash));
    const auto end = parse_decimal_u64(range.substr(dash + 1));
    // Both ends are inclusive, so "bytes 7-7/8" is a range of one byte. end serves only for these
    // checks and is not returned.
    if (!start || !end || *end < *start) return std::nullopt;
    ContentRange parsed{*start, std::nullopt};
    if (total_part != "*") {
        const auto total = parse_decimal_u64(total_part);
        // The last index must lie below the total: "bytes 4000-4999/5000" passes and "bytes
        // 4000-5000/5000" does not.
        if (!total || *total <= *end) return std::nullopt;
        parsed.total = *total;
    }
    return parsed;
}

bool confirms_complete_length(std::string_view value, uint64_t offset) {
    if (value.size() < 8 || !value.starts_with("bytes */")) return false;
    const auto length = parse_decimal_u64(value.substr(8));
    return length && *length == offset;
}

std::string http_status_text(long status) {
    return fmt::format("HTTP {} {}", status, reason_phrase(status));
}

// The result holds no path separator, so it can be part of a file name. "1.2/β" becomes "1.2__":
// one "_" for the slash and one for the two bytes of the Greek letter.
std::string sanitize_cache_version(std::string_view version) {
    std::string out;
    out.reserve(version.size());
    for (size_t i = 0; i < version.size();) {
        const auto c = static_cast<unsigned char>(version[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // One "_" for the whole character: its lead byte and the continuation bytes after it.
        ++i;
        // Only a lead byte takes continuation bytes with it. A stray continuation byte lies below
        // 0xC0 and gets a "_" of its own.
        if (c >= 0xC0) {
            while (i < version.size() && (static_cast<unsigned char>(version[i]) & 0xC0) == 0x80)
                ++i;
        }
        out.push_back('_');
    }
    return out;
}

// The hash covers the signature text, so a build with another signature gets its own file and does
// not resume from foreign bytes. It also separates versions that look alike once sanitized, such
// as "1.0+a" and "1.0_a".
std::string update_cache_file_name(std::string_view version, std::string_view signature_text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(signature_text.data()),
                       signature_text.size());
    std::string hex;
    hex.reserve(sizeof digest * 2);
    // Two digits per byte with the leading zero kept, so the hash part has 64 characters in every
    // name.
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return fmt::format("desktop-{}-{}-{}-{}.part", sanitize_cache_version(version), CACHE_OS,
                       CACHE_ARCH, hex);
}

// Errors are finished sentences rather than an UpdateDownloadError, so the "update cache failed"
// prefix is added here by hand.
std::expected<std::filesystem::path, std::string> update_cache_file_path(
    const std::optional<std::filesystem::path>& app_cache_dir, std::string_view version,
    std::string_view signature_text) {
    if (!app_cache_dir) return std::unexpected(std::string(CACHE_DIR_UNAVAILABLE));
    const auto dir = *app_cache_dir / core::path_from_text(UPDATE_CACHE_DIR_NAME);
    if (auto made = core::create_private_directories(dir); !made) {
        return std::unexpected("update cache failed: " + made.error());
    }
    return dir / core::path_from_text(update_cache_file_name(version, signature_text));
}

// The handle and the mutex sit behind pointers so that the client can be moved into the
// std::expected it is returned in; a std::mutex itself cannot be moved.
UpdateHttpClient::UpdateHttpClient(TransferSettings settings)
    : settings_(std::move(settings)),
      handle_(std::make_unique<TransferHandle>()),
      mutex_(std::make_unique<std::mutex>()) {}

std::expected<UpdateHttpClient, UpdateDownloadError> build_update_http_client() {
    TransferSettings settings;
    settings.connect_timeout = std::chrono::seconds(UPDATE_DOWNLOAD_CONNECT_TIMEOUT_SECS);
    settings.read_timeout = std::chrono::seconds(UPDATE_DOWNLOAD_READ_TIMEOUT_SECS);
    settings.test_ca_file = tls_test_ca_file();
    return build_update_http_client(std::move(settings));
}

std::expected<UpdateHttpClient, UpdateDownloadError> build_update_http_client(
    TransferSettings settings) {
    // A library that cannot start is reported here, before a handle is created.
    auto lease = acquire_transfer_client();
    if (!lease) return std::unexpected(network(lease.error()));
    settings.deadline.reset();  // a download has no limit on its whole duration
    UpdateHttpClient client(std::move(settings));
    // A constructor has no return value for an error, so the handle is tested before the client is
    // given out.
    if (!client.handle().valid())
        return std::unexpected(network("the HTTP client could not be created"));
    return client;
}

std::expected<DownloadedPackage, UpdateDownloadError> download_update_package(
    UpdateHttpClient& client, const std::string& url, const std::filesystem::path& cache_file,
    const ProgressSink& progress) {
    // Held across all attempts, because the handle and its sinks serve one download at a time. The
    // progress sink runs under this lock, so it must not call this function with the same client.
    std::lock_guard lock(client.mutex());
    // A retry replaces this, so the caller gets the reason of the last attempt.
    UpdateDownloadError last = network("no attempt was made");
    for (int attempt = 0; attempt < DOWNLOAD_ATTEMPTS_PER_ROUND; ++attempt) {
        const auto offset = cached_length(cache_file);
        if (!offset) return std::unexpected(offset.error());
        // A file above the cap cannot become an acceptable package. It is deleted and the call
        // ends without a request, so a later call starts from nothing.
        if (*offset > MAX_UPDATE_PACKAGE_BYTES) {
            remove_file_quietly(cache_file);
            return std::unexpected(too_large());
        }
        Attempt one(client.handle(), cache_file, *offset, progress);
        AttemptEnd end = one.run(url, client.settings());
        switch (end.kind) {
            case AttemptEnd::Kind::complete:
                return complete_package(cache_file);
            case AttemptEnd::Kind::fatal:
                return std::unexpected(std::move(end.error));
            case AttemptEnd::Kind::retry:
                last = std::move(end.error);
                // Leaves only the switch; the loop goes on without a pause, from the file's new
                // length.
                break;
        }
    }
    return std::unexpected(std::move(last));
}

void start_update_package_download(
    UpdateHttpClient& client, std::string url, std::filesystem::path cache_file,
    ProgressSink progress,
    std::function<void(std::expected<DownloadedPackage, UpdateDownloadError>)> done) {
    // The url, the path and both callbacks are moved into the task, so the caller's copies may go
    // away; only client is held by reference.
    core::spawn_blocking(
        [&client, url = std::move(url), cache_file = std::move(cache_file),
         progress = std::move(progress), done = std::move(done)] {
            // Starts out as the failure, so a throw from download_update_package still leaves a
            // result to deliver and done is called either way.
            std::expected<DownloadedPackage, UpdateDownloadError> result =
                std::unexpected(cache(std::string(BACKGROUND_TASK_FAILED)));
            try {
                result = download_update_package(client, url, cache_file, progress);
            } catch (...) {
            }
            done(std::move(result));
        },
        "update download");
}

std::expected<std::string, UpdateDownloadError> read_cached_update_package(
    const std::filesystem::path& cache_file) {
    auto bytes = core::read_regular_file(cache_file, MAX_UPDATE_PACKAGE_BYTES);
    if (!bytes) {
        // The reader reports its limit as a text, so that text is compared to give it the kind
        // too_large; others become cache errors.
        if (bytes.error() == core::FILE_TOO_LARGE) return std::unexpected(too_large());
        return std::unexpected(cache(bytes.error()));
    }
    return std::move(*bytes);
}

// The error_code overload reports system errors without throwing, so a path with no file behind it
// is fine.
void remove_file_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace halvoran::updater_download

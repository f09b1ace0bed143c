#include "core/shell_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/log_scrub.h"
#include "core/runtime.h"

namespace halvoran::core {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view BUILD_ARCH = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view BUILD_ARCH = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view BUILD_ARCH = "x86";
#else
constexpr std::string_view BUILD_ARCH = "unknown";
#endif

// Set once by init_shell_log and never destroyed, so a detached thread that logs during exit
// still finds it.
std::atomic<ShellLog*> g_log{nullptr};

// The log this thread is writing to right now. A failure inside the locked section can reach
// the panic hook on the same thread, which logs again: that nested call must not wait for the
// lock its own thread holds.
thread_local const ShellLog* t_writing = nullptr;

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

uint64_t to_unix_ms(std::chrono::system_clock::time_point at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t modification_time_ms(const fs::path& path) {
    std::error_code ec;
    const auto at = fs::last_write_time(path, ec);
    if (ec) return 0;
    return to_unix_ms(std::chrono::file_clock::to_sys(at));
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first word of a plain-text line read as Unix seconds: an optional "+", then only digits,
// within 64 bits, and of ten digits' magnitude so that counters and sizes are not taken for
// dates.
std::optional<uint64_t> leading_unix_seconds(std::string_view piece) {
    std::size_t start = 0;
    while (start < piece.size() && is_ascii_space(piece[start])) ++start;
    std::size_t end = start;
    while (end < piece.size() && !is_ascii_space(piece[end])) ++end;
    auto word = piece.substr(start, end - start);
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < 1'000'000'000 || value > 9'999'999'999) return std::nullopt;
    return value;
}

std::optional<uint64_t> json_line_time(std::string_view piece) {
    if (piece.find('{') == std::string_view::npos) return std::nullopt;
    const auto value = nlohmann::json::parse(piece, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("ts_unix_ms");
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const auto signed_value = it->get<int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<uint64_t>(signed_value);
}

std::string describe_current_exception() {
    const auto current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return fmt::format("terminate called after an uncaught exception: {}", e.what());
    } catch (...) {
        return "terminate called after an uncaught exception of unknown type";
    }
}

void log_panic(const char* where, const char* what) {
    log_event("error", "shell.panic", fmt::format("panic in {}: {}", where, what));
    // What the runtime prints when no reporter is set.
    std::fprintf(stderr, "panic in %s: %s\n", where, what);
}

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
    if (!g_terminating.exchange(true)) {
        try {
            log_event("error", "shell.panic", describe_current_exception());
        } catch (...) {
        }
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

void install_panic_hooks() {
    set_panic_reporter(&log_panic);
    g_previous_terminate = std::set_terminate(&on_terminate);
}

}  // namespace

uint64_t unix_time_ms() {
    return to_unix_ms(std::chrono::system_clock::now());
}

uint64_t unix_time_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string normalize_event_name(std::string_view name) {
    std::string out;
    bool previous_was_separator = false;
    for (char c : name) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (kept) {
            if (previous_was_separator && !out.empty() && out.back() != '_') {
                out.push_back('_');
                if (out.size() == EVENT_NAME_MAX_CHARS) break;
            }
            out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            if (out.size() == EVENT_NAME_MAX_CHARS) break;
        }
        previous_was_separator = !kept;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) return "unknown_event";
    return out;
}

std::string serialize_log_line(uint64_t ts_unix_ms, std::string_view level, std::string_view event,
                               std::string_view message) {
    nlohmann::ordered_json line;
    line["ts_unix_ms"] = ts_unix_ms;
    line["level"] = level;
    line["component"] = LOG_COMPONENT;
    line["event"] = event;
    line["message"] = message;
    return line.dump();
}

fs::path old_log_path(const fs::path& log_path) {
    auto old = log_path;
    old.replace_extension(".log.old");
    return old;
}

std::expected<void, std::string> append_log_line(const fs::path& log_path, std::string_view line,
                                                 uint64_t rotate_bytes) {
    std::error_code ec;
    const auto size = fs::file_size(log_path, ec);
    if (!ec && size >= rotate_bytes) {
        const auto old = old_log_path(log_path);
        fs::remove(old, ec);
        // When the move fails the line still goes to the current file: a log that cannot rotate
        // grows, but it does not fall silent. The move is tried again before the next line.
        fs::rename(log_path, old, ec);
    }
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    std::string record(line);
    record.push_back('\n');
    // One write call per line, so lines of another shell process appending at the same moment
    // do not interleave inside a line.
    auto written = write_all(fd, record);
    ::close(fd);
    return written;
}

std::expected<void, std::string> prune_log_file(const fs::path& path, uint64_t cutoff_ms) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0) return {};
    const auto mtime = modification_time_ms(path);

    auto read = read_file_bytes(path);
    if (!read) return std::unexpected(read.error());
    const std::string& text = *read;
    if (!is_valid_utf8(text)) return std::unexpected("the log is not UTF-8 text");

    std::string kept;
    kept.reserve(text.size());
    bool keep = mtime >= cutoff_ms;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view piece(text.data() + start, end - start);
        start = end;
        if (auto ts = json_line_time(piece)) {
            keep = *ts >= cutoff_ms;
        } else if (auto secs = leading_unix_seconds(piece)) {
            keep = *secs * 1000 >= cutoff_ms;
        }
        if (keep) kept.append(piece);
    }
    if (kept == text) return {};

    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    auto written = write_all(fd, kept);
    ::close(fd);
    return written;
}

void prune_shell_logs(const fs::path& log_path, uint64_t now_ms) {
    const uint64_t cutoff = now_ms > LOG_RETENTION_MS ? now_ms - LOG_RETENTION_MS : 0;
    (void)prune_log_file(log_path, cutoff);
    (void)prune_log_file(old_log_path(log_path), cutoff);
}

ShellLog::ShellLog(fs::path path, WallClockMs clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

bool ShellLog::broken() const {
    return broken_.load(std::memory_order_acquire);
}

void ShellLog::write(std::string_view level, std::string_view event, std::string_view message) {
    if (t_writing == this) {
        // Re-entered from a failure inside our own locked section: that holder has failed.
        broken_.store(true, std::memory_order_release);
        return;
    }
    if (broken()) return;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (broken()) return;
        t_writing = this;
        try {
            const uint64_t now = clock_();
            const uint64_t since = now > last_prune_ms_ ? now - last_prune_ms_ : 0;
            if (since >= LOG_PRUNE_INTERVAL_MS) {
                prune_shell_logs(path_, now);
                last_prune_ms_ = now;
            }
            std::optional<std::string> line;
            try {
                line = serialize_log_line(now, level, normalize_event_name(event),
                                          scrub_log_text(message));
            } catch (const nlohmann::json::exception&) {
                // The line is lost; the log carries on.
            }
            if (line) (void)append_log_line(path_, *line, LOG_ROTATE_BYTES);
        } catch (const std::exception& e) {
            failure = e.what();
            broken_.store(true, std::memory_order_release);
        } catch (...) {
            failure = "unknown exception";
            broken_.store(true, std::memory_order_release);
        }
        t_writing = nullptr;
    }
    // Outside the lock: the panic path logs through a log that is now silent and prints the
    // report on standard error.
    if (!failure.empty()) report_panic("shell log", failure.c_str());
}

void log_event(std::string_view level, std::string_view event, std::string_view message) {
    if (auto* log = g_log.load(std::memory_order_acquire)) log->write(level, event, message);
}

std::optional<fs::path> shell_log_path() {
    if (auto* log = g_log.load(std::memory_order_acquire)) return log->path();
    return std::nullopt;
}

std::string shell_start_message(std::string_view version, std::string_view platform,
                                std::string_view webview) {
    return fmt::format("shell start version={} platform={}/{} webview={}", version, platform,
                       BUILD_ARCH, webview);
}

bool init_shell_log(const std::optional<fs::path>& log_dir, std::string_view version,
                    std::string_view platform, std::string_view webview) {
    if (g_log.load(std::memory_order_acquire) != nullptr) return true;
    if (!log_dir || log_dir->empty()) return false;
    if (!create_private_directories(*log_dir)) return false;
    auto* log = new ShellLog(*log_dir / SHELL_LOG_FILE_NAME);
    ShellLog* expected = nullptr;
    if (!g_log.compare_exchange_strong(expected, log, std::memory_order_acq_rel)) {
        delete log;  // never published
        return true;
    }
    log_event("info", "shell.start", shell_start_message(version, platform, webview));
    install_panic_hooks();
    return true;
}

void log_shell_error(std::string_view message) {
    log_event("error", "shell.error", message);
}

void report_shell_error(std::string_view message) {
    const auto scrubbed = scrub_log_text(message);
    log_shell_error(scrubbed);
    std::fprintf(stderr, "%s\n", scrubbed.c_str());
    std::fflush(stderr);
}

}  // namespace halvoran::core

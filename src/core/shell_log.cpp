#include "core/shell_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/decimal.h"
#include "core/log_scrub.h"
#include "core/path_text.h"
#include "core/regular_file.h"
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

uint64_t to_unix_ms(std::chrono::system_clock::time_point at) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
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
    uint64_t value = 0;
    if (!parse_unsigned(piece.substr(start, end - start), UINT64_MAX, value)) return std::nullopt;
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

// UTF-8 checked piece by piece: a character split between two pieces is held back (at most
// three bytes) until the next one completes it.
class Utf8Stream {
  public:
    bool feed(std::string_view piece) {
        std::string joined = std::exchange(pending_, std::string());
        joined.append(piece);
        const std::size_t complete = complete_prefix(joined);
        pending_ = joined.substr(complete);
        return is_valid_utf8(std::string_view(joined).substr(0, complete));
    }
    // Nothing left half-way through a character.
    bool finish() const { return pending_.empty(); }

  private:
    static std::size_t complete_prefix(std::string_view text) {
        const std::size_t n = text.size();
        for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
            const auto byte = static_cast<unsigned char>(text[n - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                                       : (byte & 0xF0) == 0xE0 ? 3
                                       : (byte & 0xF8) == 0xF0 ? 4
                                                               : 1;
            return length > back ? n - back : n;
        }
        return n;  // no lead byte close to the end: the checker judges it as it is
    }

    std::string pending_;
};

// One retention pass over one file: reads the source through a bounded buffer, decides for each
// line whether it stays, and writes what stays to a temporary file beside it. Nothing is written
// until the first line goes; a file where nothing goes is never rewritten.
class LogPruner {
  public:
    LogPruner(const fs::path& path, FileDescriptor source, const FileFacts& facts,
              uint64_t cutoff_ms)
        : path_(path),
          tmp_path_(temporary_path_for(path)),
          source_(std::move(source)),
          cutoff_ms_(cutoff_ms),
          keep_(facts.modified_unix_ms >= cutoff_ms) {}

    // A temporary file that did not replace the source goes.
    ~LogPruner() {
        tmp_.close();
        std::error_code ignored;
        if (rewriting_ && !replaced_) fs::remove(tmp_path_, ignored);
    }

    // Reads on to the end of the file as it is now. Only lines ending in a line feed are judged
    // unless `to_the_end`: a piece at the very end may be a line another writer has only half
    // written yet.
    std::expected<void, std::string> scan(bool to_the_end) {
        char buffer[64 * 1024];
        for (;;) {
            const auto n = read_some(source_, buffer);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            if (auto taken = take(std::string_view(buffer, *n)); !taken) {
                return taken;
            }
        }
        if (to_the_end && !line_.empty()) {
            keep_ = verdict(line_);
            if (auto emitted = emit(std::exchange(line_, std::string())); !emitted) return emitted;
        }
        if (to_the_end && !utf8_.finish()) return std::unexpected(std::string(NOT_UTF8));
        return {};
    }

    // After the scan: whether anything goes, the piece at the very end (judged as it reads now)
    // included. When only that piece would go, the rewrite is prepared here, outside the lock.
    std::expected<bool, std::string> needs_rewrite() {
        if (rewriting_) return true;
        if (line_.empty() || long_line_ || verdict(line_)) return false;
        if (auto started = start_rewrite(emitted_); !started)
            return std::unexpected(started.error());
        return true;
    }

    // The final step: the lines that came since the scan, then the temporary file replaces the
    // source, provided the path still names the file that was read.
    std::expected<void, std::string> replace_source(const FileFacts& scanned) {
        if (auto rest = scan(true); !rest) return rest;
        if (auto flushed = flush(); !flushed) return flushed;
        if (identity_at(path_) != scanned.identity) {
            // Rotated away, replaced, or reached through a link: the file read is no longer
            // the one at the path, and the next pass sees the new one.
            return std::unexpected("the file changed during the pass");
        }
        if (auto closed = close_file(tmp_); !closed) return closed;
        // Windows refuses to move a file over one that is still open (unless the file system
        // has POSIX semantics), our own reading handle included; all of it has been read.
        source_.close();
        std::error_code ec;
        fs::rename(tmp_path_, path_, ec);
        if (ec) return std::unexpected(ec.message());
        replaced_ = true;
        return {};
    }

    // Flushes what stays to disk ahead of the final step, so that step stays short.
    std::expected<void, std::string> sync() {
        if (auto flushed = flush(); !flushed) return flushed;
        return sync_data(tmp_);
    }

  private:
    static constexpr std::string_view NOT_UTF8 = "the log is not UTF-8 text";
    static constexpr std::size_t OUTPUT_FLUSH_BYTES = 64 * 1024; /* 64 KiB */

    std::expected<void, std::string> take(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            const auto piece =
                bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
            bytes.remove_prefix(piece.size());
            const bool line_ends = piece.back() == '\n';
            if (long_line_) {
                // The rest of a line too long to read whole goes with its verdict.
                if (auto emitted = emit(piece); !emitted) return emitted;
                if (line_ends) long_line_ = false;
                continue;
            }
            line_.append(piece);
            if (line_ends) {
                keep_ = verdict(line_);
                if (auto emitted = emit(std::exchange(line_, std::string())); !emitted) {
                    return emitted;
                }
            } else if (line_.size() > LOG_PRUNE_LINE_MAX_BYTES) {
                if (auto secs = leading_unix_seconds(line_)) keep_ = *secs * 1000 >= cutoff_ms_;
                long_line_ = true;
                if (auto emitted = emit(std::exchange(line_, std::string())); !emitted) {
                    return emitted;
                }
            }
        }
        return {};
    }

    // A line with a time of its own is judged by it; any other keeps the verdict before it.
    bool verdict(std::string_view piece) const {
        if (auto ts = json_line_time(piece)) return *ts >= cutoff_ms_;
        if (auto secs = leading_unix_seconds(piece)) return *secs * 1000 >= cutoff_ms_;
        return keep_;
    }

    std::expected<void, std::string> emit(std::string_view piece) {
        if (!utf8_.feed(piece)) return std::unexpected(std::string(NOT_UTF8));
        const uint64_t start = emitted_;
        emitted_ += piece.size();
        if (keep_) {
            if (!rewriting_) return {};
            out_.append(piece);
            return out_.size() >= OUTPUT_FLUSH_BYTES ? flush() : std::expected<void, std::string>{};
        }
        return rewriting_ ? std::expected<void, std::string>{} : start_rewrite(start);
    }

    // The first line that goes starts the temporary file: everything before it stays, copied
    // from the source as it is.
    std::expected<void, std::string> start_rewrite(uint64_t kept_prefix) {
        auto tmp = open_file(tmp_path_, FileOpen::create_private);
        if (!tmp) return std::unexpected(tmp.error());
        tmp_ = std::move(*tmp);
        rewriting_ = true;
        return copy_source_prefix(kept_prefix);
    }

    std::expected<void, std::string> copy_source_prefix(uint64_t length) {
        char buffer[64 * 1024];
        for (uint64_t at = 0; at < length;) {
            const auto want =
                static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, length - at));
            const auto n = read_at(source_, std::span(buffer, want), at);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected("the file shrank during the pass");
            if (auto written = write_all(tmp_, std::string_view(buffer, *n)); !written) {
                return written;
            }
            at += *n;
        }
        return {};
    }

    std::expected<void, std::string> flush() {
        if (out_.empty()) return {};
        auto written = write_all(tmp_, out_);
        out_.clear();
        return written;
    }

    fs::path path_;
    fs::path tmp_path_;
    FileDescriptor source_;
    FileDescriptor tmp_;
    uint64_t cutoff_ms_;
    bool keep_;
    bool long_line_ = false;
    bool rewriting_ = false;  // the temporary file exists
    bool replaced_ = false;   // and has taken the source's place
    uint64_t emitted_ = 0;    // bytes of the source judged so far
    std::string line_;        // the line being read, at most LOG_PRUNE_LINE_MAX_BYTES
    std::string out_;         // what stays, waiting to be written
    Utf8Stream utf8_;
};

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
    auto fd = open_file(log_path, FileOpen::append);
    if (!fd) return std::unexpected(fd.error());
    auto facts = file_facts(*fd);
    if (!facts) return std::unexpected(facts.error());
    const uint64_t size = facts->size;
    if (size >= rotate_bytes) {
        const auto old = old_log_path(log_path);
        std::error_code ec;
        fs::remove(old, ec);
        fs::rename(log_path, old, ec);
        if (!ec) {
            fd = open_file(log_path, FileOpen::append);
            if (!fd) return std::unexpected(fd.error());
        } else if (size >= LOG_STUCK_ROTATION_MAX_BYTES) {
            // A log that cannot rotate goes on taking lines, so it does not fall silent at once,
            // but only up to a bound: then it waits for a move that works.
            return std::unexpected(fmt::format("the log cannot rotate: {}", ec.message()));
        }
    }
    // Never onto the end of a line that a killed process left unfinished: joined to it, the
    // line would be no JSON, and the retention pass would judge it by the piece in front.
    return append_line(*fd, line);
}

std::expected<void, std::string> prune_log_file(const fs::path& path, uint64_t cutoff_ms,
                                                const PruneFinalStep& final_step) {
    auto source = open_file(path, FileOpen::read);
    if (!source) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) return {};  // nothing to cut
        return std::unexpected(source.error());
    }
    auto facts = file_facts(*source);
    if (!facts) return std::unexpected(facts.error());
    if (facts->size == 0) return {};

    LogPruner pruner(path, std::move(*source), *facts, cutoff_ms);
    if (auto scanned = pruner.scan(false); !scanned) return scanned;
    auto rewrite = pruner.needs_rewrite();
    if (!rewrite) return std::unexpected(rewrite.error());
    if (!*rewrite) return {};
    if (auto synced = pruner.sync(); !synced) return synced;
    if (final_step.after_scan) final_step.after_scan();

    // Race: the scan ran without the log lock, so lines kept arriving at the end of the file.
    // The final step takes the lock: no line of this process can be appended between reading the
    // last of them into the temporary file and the rename, and a rotation that moved the file
    // away meanwhile is seen (the path names another file) and the pass gives up instead of
    // bringing the old content back. Only the final step holds the lock, and it reads just what
    // was appended since the scan. Another shell process (a second start handing over) appends
    // without our lock; a line it writes in the moment between that read and the rename is lost,
    // which we accept for a log.
    std::unique_lock<std::mutex> lock;
    if (final_step.writer_lock != nullptr) lock = std::unique_lock(*final_step.writer_lock);
    return pruner.replace_source(*facts);
}

void prune_shell_logs(const fs::path& log_path, uint64_t now_ms, const PruneFinalStep& final_step) {
    const uint64_t cutoff = now_ms > LOG_RETENTION_MS ? now_ms - LOG_RETENTION_MS : 0;
    (void)prune_log_file(log_path, cutoff, final_step);
    (void)prune_log_file(old_log_path(log_path), cutoff, final_step);
}

ShellLog::ShellLog(fs::path path, WallClockMs clock)
    : ShellLog(std::move(path), ShellLogOptions{.clock = std::move(clock)}) {}

ShellLog::ShellLog(fs::path path, ShellLogOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = unix_time_ms;
}

ShellLog::~ShellLog() {
    wait_for_retention_pass();
}

bool ShellLog::broken() const {
    return broken_.load(std::memory_order_acquire);
}

void ShellLog::wait_for_retention_pass() {
    std::unique_lock lock(mutex_);
    pass_done_.wait(lock, [this] { return !pass_running_; });
}

void ShellLog::run_retention_pass(uint64_t now_ms) {
    try {
        prune_shell_logs(path_, now_ms,
                         {.writer_lock = &mutex_, .after_scan = options_.after_scan});
    } catch (...) {
        // Like every other failure of the pass: it runs again an hour later.
    }
    std::lock_guard lock(mutex_);
    pass_running_ = false;
    pass_done_.notify_all();
}

void ShellLog::write(std::string_view level, std::string_view event, std::string_view message) {
    if (t_writing == this) {
        // Re-entered from a failure inside our own locked section: that holder has failed.
        broken_.store(true, std::memory_order_release);
        return;
    }
    if (broken()) return;
    std::string failure;
    std::optional<uint64_t> pass_at;
    {
        std::lock_guard lock(mutex_);
        if (broken()) return;
        t_writing = this;
        try {
            const uint64_t now = options_.clock();
            const uint64_t since = now > last_prune_ms_ ? now - last_prune_ms_ : 0;
            if (since >= LOG_PRUNE_INTERVAL_MS && !pass_running_) {
                last_prune_ms_ = now;
                pass_running_ = true;
                pass_at = now;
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
    // The pass reads whole files, which can be large: it runs elsewhere, so no log call (the
    // start line of set-up on the main thread among them) waits for it.
    if (pass_at) start_retention_pass(*pass_at);
    // Outside the lock: the panic path logs through a log that is now silent and prints the
    // report on standard error.
    if (!failure.empty()) report_panic("shell log", failure.c_str());
}

void ShellLog::start_retention_pass(uint64_t now_ms) {
    auto pass = [this, now_ms] { run_retention_pass(now_ms); };
    try {
        if (options_.run_pass) {
            options_.run_pass(std::move(pass));
        } else {
            spawn_blocking(std::move(pass), "shell log retention");
        }
    } catch (...) {
        // Not started: the next hour tries again.
        std::lock_guard lock(mutex_);
        pass_running_ = false;
        pass_done_.notify_all();
    }
}

void log_event(std::string_view level, std::string_view event, std::string_view message) {
    if (auto* log = g_log.load(std::memory_order_acquire)) log->write(level, event, message);
}

std::optional<fs::path> shell_log_path() {
    auto* log = g_log.load(std::memory_order_acquire);
    // A log that has gone silent is no place to look for what happened.
    if (log != nullptr && !log->broken()) return log->path();
    return std::nullopt;
}

std::string shell_start_message(std::string_view version, std::string_view platform,
                                std::string_view webview) {
    return fmt::format("shell start version={} platform={}/{} webview={}", version, platform,
                       BUILD_ARCH, webview);
}

bool init_shell_log(const std::optional<fs::path>& log_dir, std::string_view version,
                    std::string_view platform, std::string_view webview) {
    return init_shell_log(log_dir, version, platform, webview, ShellLogOptions{});
}

bool init_shell_log(const std::optional<fs::path>& log_dir, std::string_view version,
                    std::string_view platform, std::string_view webview, ShellLogOptions options) {
    if (g_log.load(std::memory_order_acquire) != nullptr) return true;
    if (!log_dir || log_dir->empty()) return false;
    if (!create_private_directories(*log_dir)) return false;
    auto* log = new ShellLog(*log_dir / path_from_text(SHELL_LOG_FILE_NAME), std::move(options));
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

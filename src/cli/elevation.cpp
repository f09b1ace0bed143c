/*
 * Starts a copy of the shell with administrator rights for an allowed vector and turns its exit
 * and its reply into one result. run_elevated checks the vector and adds the not-after time,
 * run_elevated_action adds the state directory, and launch_elevated_copy opens the listener,
 * starts its reader, runs the copy and collects the reply, in that order. The reply comes over
 * loopback TCP and counts only if the peer passes the trust check and the bytes begin with the
 * token made for this launch. The system calls sit behind ElevationSystem, so the same steps can
 * run with others in their place.
 */
#include "cli/elevation.h"

#include "cli/allow_list.h"

#include <array>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio.hpp>

#include "cli/cli_runs.h"
#include "cli/state_directory.h"
#include "core/clip_echo.h"
#include "core/log_scrub.h"
#include "core/runtime.h"
#include "core/unicode_space.h"
#include "platform/secure_random.h"

namespace halvoran::cli {

namespace {

using asio::ip::tcp;
using core::ElevatedRunResult;
using core::ElevatedStatus;

constexpr std::string_view ELEVATED_RUN_ARGUMENT = "--elevated-run";
// A failed accept (out of descriptors, say) is tried again after this pause rather than at once.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

ElevatedRunResult error_result(std::string detail) {
    return ElevatedRunResult{ElevatedStatus::error, std::move(detail)};
}

// The code point that starts at `i` and its length; a byte that does not begin a well-formed
// sequence reads as U+FFFD of length 1.
uint32_t code_point_at(std::string_view text, size_t i, size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
    // could only start overlong forms, and from 0xF5 on the value would exceed U+10FFFF; these get
    // 0, which means malformed.
    length = lead < 0x80   ? 1
             : lead < 0xC2 ? 0
             : lead < 0xE0 ? 2
             : lead < 0xF0 ? 3
             : lead < 0xF5 ? 4
                           : 0;
    if (length == 1) return lead;
    if (length == 0 || i + length > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects what the lead byte could not show: overlong forms such as E0 80 80, surrogates, and
    // values past the last code point.
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        length = 1;
        return 0xFFFD;
    }
    return cp;
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Listens on 127.0.0.1 while the elevated copy runs and takes the first connection that comes
// from a trusted peer and begins with the token. Its own thread reads while the copy is still
// running: a copy whose reply is larger than the socket buffers could not end before someone
// reads it. Everything but open/start/finish runs on that thread.
class ReplyCollector {
  public:
    using TrustedPeer = std::function<bool(uint32_t, uint16_t, uint16_t)>;

    explicit ReplyCollector(TrustedPeer trusted) : trusted_(std::move(trusted)) {}
    // Needed for a path that leaves between start() and finish(), such as an exception: destroying
    // a thread that is still joinable would end the process. After finish() there is nothing left
    // to join.
    ~ReplyCollector() {
        if (thread_.joinable()) {
            io_.stop();
            thread_.join();
        }
    }
    ReplyCollector(const ReplyCollector&) = delete;
    ReplyCollector& operator=(const ReplyCollector&) = delete;

    // The listener, on a port the system chooses.
    std::expected<uint16_t, std::string> open() {
        asio::error_code ec;
        // Port 0 asks the system for a free port; the real number is read back below, since the
        // copy must be told it and the trust check needs it.
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected(
                fmt::format("cannot listen on the loopback address: {}", ec.message()));
        auto local = acceptor_.local_endpoint(ec);
        if (ec)
            return std::unexpected(
                fmt::format("cannot read the listener's port: {}", ec.message()));
        port_ = local.port();
        return port_;
    }

    std::expected<void, std::string> start(std::string token) {
        token_ = std::move(token);
        // Queued before the thread starts, because io_.run() returns at once when it has no work.
        asio::post(io_, [this] { accept_next(); });
        try {
            thread_ = std::thread([this] {
                // An exception that left the thread function would end the whole process, so it is
                // reported here and the collector just stops, leaving the reply empty unless one
                // was already taken.
                try {
                    io_.run();
                } catch (const std::exception& e) {
                    core::report_panic("elevated reply collector", e.what());
                } catch (...) {
                    core::report_panic("elevated reply collector", "unknown exception");
                }
            });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("cannot start the reply reader: {}", e.what()));
        }
        return {};
    }

    // The copy has ended: what is already waiting is still read, then the collector stops.
    std::optional<std::string> finish() {
        // Posted rather than done here, so the flags are touched by the collector thread alone and
        // need no lock. If a reply was already taken, run() has returned or soon will, and it does
        // not matter whether this handler still runs.
        asio::post(io_, [this] {
            copy_ended_ = true;
            asio::error_code ignored;
            // The cancelled accept comes back as operation_aborted and leads through accept_next()
            // to take_pending(). If a connection is being read or a retry is waiting, that step
            // reaches accept_next() by itself.
            if (accept_pending_) acceptor_.cancel(ignored);
        });
        // The join also makes reply_ readable from this thread. It can take a while: a trusted
        // connection that is still sending is read to its end or its timeout.
        if (thread_.joinable()) thread_.join();
        return reply_;
    }

  private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        std::string received;
        std::array<char, 65536> buffer{};
        uint64_t reads = 0;  // which read the running timer belongs to
        bool timed_out = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    // The most that is kept of one connection: the token, its line feed and a reply of full
    // length.
    size_t receive_limit() const { return token_.size() + 1 + ELEVATED_REPLY_MAX_BYTES; }

    // The hub of the collector: each connection that is dropped leads back here, so connections
    // are handled one at a time. Returning without new work is what lets io_.run() end.
    void accept_next() {
        if (done_) return;
        if (copy_ended_) {
            take_pending();
            return;
        }
        auto connection = std::make_shared<Connection>(io_);
        accept_pending_ = true;
        // Capturing the shared pointer keeps the socket alive until the handler has run.
        acceptor_.async_accept(connection->socket, [this, connection](const asio::error_code& ec) {
            accept_pending_ = false;
            if (ec == asio::error::operation_aborted) {
                accept_next();
            } else if (ec) {
                retry_.expires_after(ACCEPT_RETRY_PAUSE);
                retry_.async_wait([this](const asio::error_code&) { accept_next(); });
            } else {
                examine(connection);
            }
        });
    }

    // After the copy has ended: one connection that is already queued, or the end.
    void take_pending() {
        asio::error_code ec;
        // The copy has ended, so no new connection from it is to come. In non-blocking mode an
        // empty queue fails at once instead of waiting forever, and that failure is the signal to
        // stop.
        acceptor_.non_blocking(true, ec);
        auto connection = std::make_shared<Connection>(io_);
        acceptor_.accept(connection->socket, ec);
        if (ec) {
            done_ = true;
            return;
        }
        // A queued connection that is not accepted leads back here through discard(), so the queue
        // is worked off until a reply is found or it is empty.
        examine(connection);
    }

    void examine(const ConnectionPtr& connection) {
        asio::error_code ec;
        auto peer = connection->socket.remote_endpoint(ec);
        // The peer must be known before anything is read from it; only the copy's side is.
        if (ec || !peer.address().is_v4() ||
            !trusted_(peer.address().to_v4().to_uint(), peer.port(), port_)) {
            discard(connection);
            return;
        }
        read_more(connection);
    }

    void read_more(const ConnectionPtr& connection) {
        // The timeout covers a single read, not the whole reply, and starts again with each one.
        const uint64_t read = ++connection->reads;
        connection->timer.expires_after(ELEVATED_REPLY_READ_TIMEOUT_SECS);
        connection->timer.async_wait([connection, read](const asio::error_code& ec) {
            // Cancelling cannot recall a timer handler that is already queued. The number shows
            // that it belongs to an earlier read, so it does not abort the current one.
            if (ec || connection->reads != read) return;
            connection->timed_out = true;
            asio::error_code ignored;
            connection->socket.cancel(ignored);
        });
        connection->socket.async_read_some(
            asio::buffer(connection->buffer),
            [this, connection](const asio::error_code& ec, size_t count) {
                connection->timer.cancel();
                // Checked before the data is used: once the timeout has struck, the connection is
                // dropped even if the read brought bytes.
                if (connection->timed_out) {
                    discard(connection);
                    return;
                }
                // Cannot go below zero: another read starts only while `received` is shorter than
                // the limit, and each append is cut to the room that is left.
                const size_t room = receive_limit() - connection->received.size();
                connection->received.append(connection->buffer.data(), std::min(count, room));
                // Two ends are normal: the peer has finished sending, or the limit is reached and
                // the rest is not wanted. Other errors mean a broken reply, which is dropped
                // rather than shown in part.
                if (ec == asio::error::eof || connection->received.size() >= receive_limit()) {
                    conclude(connection);
                } else if (ec) {
                    discard(connection);
                } else {
                    read_more(connection);
                }
            });
    }

    void conclude(const ConnectionPtr& connection) {
        auto reply = reply_for_token(connection->received, token_);
        if (reply) {
            // A reply cut at the limit ends before its last, incomplete character.
            auto text = cut_at_character(*reply, ELEVATED_REPLY_MAX_BYTES);
            if (core::is_valid_utf8(text)) {
                // The first good reply wins. With done_ set and no accept started, the thread runs
                // out of work, even while the copy is still running.
                reply_ = std::string(text);
                done_ = true;
                asio::error_code ignored;
                connection->socket.close(ignored);
                return;
            }
        }
        discard(connection);
    }

    void discard(const ConnectionPtr& connection) {
        asio::error_code ignored;
        connection->socket.close(ignored);
        accept_next();
    }

    TrustedPeer trusted_;
    // Declared before the acceptor and the timer, which are built on it and must be destroyed
    // before it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    asio::steady_timer retry_{io_};
    uint16_t port_ = 0;
    std::string token_;
    std::thread thread_;
    // The collector thread's own, and read by finish() only after it has ended.
    bool copy_ended_ = false;
    bool accept_pending_ = false;
    bool done_ = false;
    std::optional<std::string> reply_;
};

}  // namespace

// Expects the bare vector, before the not-after time and the state directory are appended. One
// matching row is enough.
std::expected<void, std::string> check_elevation_allow_list(const std::vector<std::string>& args) {
    for (auto row : ELEVATION_ALLOW_LIST)
        if (allow_list_row_matches(row, args)) return {};
    return std::unexpected(refuse_elevation(args));
}

std::string refuse_elevation(const std::vector<std::string>& args) {
    return fmt::format("refusing to elevate `{}`",
                       core::clip_echo(fmt::format("{}", fmt::join(args, " "))));
}

std::string make_elevation_token() {
    std::array<uint8_t, ELEVATION_TOKEN_BYTES> bytes{};
    platform::fill_random(bytes);
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string hex;
    hex.reserve(ELEVATION_TOKEN_BYTES * 2);
    // High half first, so 0x3F becomes "3f" and each byte gives exactly two digits.
    for (uint8_t byte : bytes) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0F]);
    }
    // The raw bytes are no longer needed once the text form exists; that form lives on in the
    // copy's arguments and in the collector.
    platform::wipe(bytes);
    return hex;
}

bool is_well_formed_token(std::string_view token) {
    if (token.size() != ELEVATION_TOKEN_BYTES * 2) return false;
    for (char c : token) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !letter) return false;
    }
    return true;
}

// The first line feed must sit exactly where the token ends. With a token of 64 characters it is
// at index 64 and the reply starts at 65; later line feeds belong to the reply. The result points
// into `received` and is valid only as long as that is.
std::optional<std::string_view> reply_for_token(std::string_view received, std::string_view token) {
    const size_t line_feed = received.find('\n');
    if (line_feed == std::string_view::npos || line_feed != token.size()) return std::nullopt;
    // The length is no secret; the bytes are compared without an early exit.
    if (!platform::equal_in_constant_time(received.substr(0, line_feed), token))
        return std::nullopt;
    return received.substr(line_feed + 1);
}

std::string_view cut_at_character(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t length = 0;
        if (!core::is_white_space(code_point_at(text, start, length))) break;
        start += length;
    }
    size_t end = text.size();
    while (end > start) {
        // Walks back from the last byte to the lead byte of the last character, two steps for one
        // of three bytes, so that it is judged as a whole.
        size_t begin = end - 1;
        while (begin > start && is_continuation_byte(text[begin])) --begin;
        size_t length = 0;
        // The decoded character must end exactly at `end`; if stray continuation bytes follow it,
        // trimming stops and they are kept.
        if (!core::is_white_space(code_point_at(text, begin, length)) || begin + length != end)
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

ElevatedRunResult map_elevated_outcome(const platform::ElevatedCopyExit& exit,
                                       const std::optional<std::string>& reply) {
    const std::string_view reply_text = reply ? trim_white_space(*reply) : std::string_view();
    // Exit code 0 decides alone, and the copy's captured output is then ignored even when no reply
    // came.
    if (exit.code == 0) return ElevatedRunResult{ElevatedStatus::ok, std::string(reply_text)};
    const auto status = exit.declined ? ElevatedStatus::denied : ElevatedStatus::error;
    // The reply is preferred because it comes from the worker. Without one, as when the prompt was
    // declined and no copy ran, the text captured from the launch is the only explanation left.
    const std::string_view detail = reply_text.empty() ? trim_white_space(exit.output) : reply_text;
    return ElevatedRunResult{status, std::string(detail)};
}

ElevationSystem machine_elevation_system() {
    ElevationSystem system;
    system.check_install = [] { return check_machine_install(); };
    system.state_directory = [] { return query_state_directory(); };
    system.run_copy = [](const std::filesystem::path& executable,
                         const std::vector<std::string>& args) {
        return platform::run_elevated_copy(executable, args);
    };
    // The owners are looked up once, when the system is built, and reused for each connection that
    // is examined.
    system.trusted_peer = [owners = platform::administrator_owners()](
                              uint32_t address, uint16_t peer_port, uint16_t listener_port) {
        return platform::is_loopback_peer_owned_by(address, peer_port, listener_port, owners);
    };
    system.wall_clock = [] { return std::chrono::system_clock::now(); };
    return system;
}

ElevatedRunResult launch_elevated_copy(const std::vector<std::string>& vector,
                                       const ElevationSystem& system) {
    // Yields the path of the program to elevate, so this check has to stand directly before the
    // launch even though run_elevated has made one already.
    auto install = system.check_install();
    if (!install) return error_result(install.error());

    ReplyCollector collector(system.trusted_peer);
    auto port = collector.open();
    if (!port) return error_result(port.error());
    std::string token = make_elevation_token();

    // The argument order is mode flag, port, token, then the vector, for example "--elevated-run",
    // "50123", the token, "disconnect" and so on. The last three or more are what the worker
    // checks from the end.
    std::vector<std::string> args;
    args.reserve(vector.size() + 3);
    args.emplace_back(ELEVATED_RUN_ARGUMENT);
    args.push_back(fmt::format("{}", *port));
    args.push_back(token);
    args.insert(args.end(), vector.begin(), vector.end());

    // The token is moved only after `args` has its copy. The reader must be running before the
    // copy starts, since run_copy returns only when the copy has ended.
    if (auto started = collector.start(std::move(token)); !started)
        return error_result(started.error());
    auto exit = system.run_copy(install->exe, args);
    // Called before the exit is looked at, so the thread has ended on both paths and the last
    // queued connection has been read.
    auto reply = collector.finish();
    if (!exit) return error_result(exit.error());
    return map_elevated_outcome(*exit, reply);
}

ElevatedRunResult run_elevated_action(std::vector<std::string> vector,
                                      const ElevationSystem& system) {
    // Asked in the user's own context: the elevated copy must act on this user's state.
    auto directory = system.state_directory();
    if (!directory) return error_result(directory.error());
    // Has to come last: the worker expects "--state" and the directory as the final two arguments,
    // after any not-after time.
    vector.emplace_back("--state");
    vector.push_back(std::move(*directory));
    return launch_elevated_copy(vector, system);
}

// Failures on the way, exceptions included, become an error result with a text, so callers have
// one kind of answer to handle.
ElevatedRunResult run_elevated(const std::vector<std::string>& args,
                               const ElevationSystem& system) {
    try {
        // Done on the caller's vector before anything is added. The elevated copy repeats it after
        // stripping the additions.
        if (auto allowed = check_elevation_allow_list(args); !allowed)
            return error_result(allowed.error());
        std::vector<std::string> vector = args;
        if (vector.front() == "disconnect") {
            // Only the not-after time matters: nothing here ends the elevated run.
            auto deadline =
                desktop_action_deadline(vector, ELEVATED_DISCONNECT_DEADLINE_MS,
                                        system.wall_clock(), std::chrono::steady_clock::now());
            if (!deadline) return error_result(deadline.error());
        }
        // Fails early, before the state directory is asked for and before a listener is opened.
        if (auto install = system.check_install(); !install) return error_result(install.error());
        return run_elevated_action(std::move(vector), system);
    } catch (const std::exception& e) {
        return error_result(e.what());
    }
}

ElevatedRunResult run_elevated(const std::vector<std::string>& args) {
    return run_elevated(args, machine_elevation_system());
}

}  // namespace halvoran::cli

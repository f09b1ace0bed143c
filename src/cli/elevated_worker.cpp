/*
 * Runs the command-line program once in the elevated copy of the shell and sends its output to the
 * listener that the launcher opened. run_elevated_worker checks the arguments, then the
 * installation, and only then starts the program from the path that the install check returned.
 * Each outcome, refusals included, goes through send_elevated_reply before the exit code is
 * returned, so the launcher can show a text as well as a status.
 */
#include "cli/elevated_worker.h"

#include <limits>

#include <asio.hpp>

#include "cli/allow_list.h"
#include "cli/cli_runs.h"
#include "cli/elevation.h"
#include "cli/install_check.h"
#include "cli/state_directory.h"
#include "platform/child_process.h"

namespace halvoran::cli {

namespace {

constexpr int REFUSED_EXIT_CODE = 2;
constexpr int FAILED_EXIT_CODE = 1;
// A program ended by a signal has no code of its own; this is how POSIX shells report it.
constexpr int SIGNAL_EXIT_BASE = 128;

}  // namespace

std::expected<void, std::string> check_worker_arguments(const std::vector<std::string>& args) {
    const size_t n = args.size();
    // The trailing pair is checked first because the positions below are counted from the end.
    if (n < 2 || args[n - 2] != "--state" || !is_usable_state_directory(args[n - 1]))
        return std::unexpected(refuse_elevation(args));
    // Five is the shortest form: one command, the flag, its time, "--state" and the directory. The
    // flag then sits at n - 4 and the time at n - 3.
    if (n >= 5 && args[n - 4] == DESKTOP_ACTION_NOT_AFTER_FLAG) {
        uint64_t not_after = 0;
        if (args[0] != "disconnect" ||
            !parse_unsigned(args[n - 3], std::numeric_limits<uint64_t>::max(), not_after))
            return std::unexpected(refuse_elevation(args));
        // The list knows only the bare vector, so the four appended arguments are cut off before
        // matching; without a deadline it is two.
        return check_elevation_allow_list({args.begin(), args.end() - 4});
    }
    return check_elevation_allow_list({args.begin(), args.end() - 2});
}

void send_elevated_reply(uint16_t port, std::string_view token, std::string_view text) {
    if (!is_well_formed_token(token)) return;
    // Without this, a write after the shell has closed its end could kill the process by signal
    // instead of returning an error.
    platform::ignore_sigpipe();
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (ec) return;
        const auto body = cut_at_character(text, ELEVATED_REPLY_MAX_BYTES);
        const std::array<asio::const_buffer, 3> message = {asio::buffer(token.data(), token.size()),
                                                           asio::buffer("\n", 1),
                                                           asio::buffer(body.data(), body.size())};
        // Writes until everything is sent, repeating interrupted and partial writes.
        asio::write(socket, message, ec);
        if (ec) return;
        // Ends the sending half only. The collector takes end of file as the end of the reply;
        // without it, it would wait until its read timeout and drop the connection.
        socket.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) return;

        // Hold on until the shell closes its end (or sends something, which it never does).
        std::array<char, 256> ignored{};
        asio::steady_timer linger(io, ELEVATED_REPLY_LINGER);
        linger.async_wait([&](const asio::error_code& waited) {
            asio::error_code unused;
            if (!waited) socket.close(unused);
        });
        // The read and the timer end each other: a finished read cancels the timer, and an expired
        // timer closes the socket, which aborts the read. Either way io.run() runs out of work and
        // returns.
        socket.async_read_some(asio::buffer(ignored),
                               [&](const asio::error_code&, size_t) { linger.cancel(); });
        io.run();
        socket.close(ec);
    } catch (const std::exception&) {
        // Nothing to report to: the reply is lost and the exit code still tells the outcome.
    }
}

int run_elevated_worker(uint16_t port, const std::string& token,
                        const std::vector<std::string>& cli_args) {
    if (auto allowed = check_worker_arguments(cli_args); !allowed) {
        send_elevated_reply(port, token, allowed.error());
        return REFUSED_EXIT_CODE;
    }
    auto install = check_machine_install();
    if (!install) {
        send_elevated_reply(port, token, install.error());
        return FAILED_EXIT_CODE;
    }
    // The program receives the full vector, with the state directory and any not-after time still
    // in it.
    auto run = platform::run_child_merged(managed_cli_spec(install->sidecar, cli_args));
    if (!run) {
        send_elevated_reply(port, token, run.error().message);
        return FAILED_EXIT_CODE;
    }
    send_elevated_reply(port, token, platform::decode_utf8_lossy(run->output_bytes));
    if (run->exit.code) return *run->exit.code;
    // A run ended by signal 15, for example, gives 128 + 15 = 143.
    return SIGNAL_EXIT_BASE + run->exit.signal.value_or(0);
}

}  // namespace halvoran::cli

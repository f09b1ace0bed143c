// What crosses the elevation's loopback connection and the worker's command line: the reply's
// token line (input: token NUL received), the worker's argument tail (input: the vector split on
// NUL bytes), and the kernel's socket table that names the connection's owner (input: the text).
// The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/elevated_worker.h"
#include "cli/elevation.h"
#include "cli/state_directory.h"
#include "core/log_scrub.h"
#include "fuzz_support.h"
#include "platform/posix/socket_table.h"

using namespace halvoran;

namespace {

// Longer argument vectors are dropped before the worker's check sees them.
constexpr size_t MAX_ARGS = 32;

// Exactly two parts are needed, so a received text with a NUL byte of its own is skipped and the
// readers below run only on NUL-free texts.
void check_reply(std::string_view input) {
    const auto parts = fuzz::split_on_nul(input);
    if (parts.size() != 2) return;
    const std::string& token = parts[0];
    const std::string& received = parts[1];
    const auto reply = cli::reply_for_token(received, token);
    const size_t line_feed = received.find('\n');
    // The whole first line has to equal the token: with token "ab", "ab\nok" gives the reply "ok",
    // while "abc\nok" and a bare "ab" with no line feed are refused.
    const bool expected = line_feed != std::string::npos && received.substr(0, line_feed) == token;
    FUZZ_CHECK(reply.has_value() == expected);
    if (reply) FUZZ_CHECK(*reply == std::string_view(received).substr(line_feed + 1));

    // A cut inside a character must fall back to its start: for a lone two-byte character and
    // limit 1, only the empty text passes these checks.
    for (size_t limit : {size_t{0}, size_t{1}, received.size() / 2, received.size()}) {
        const auto cut = cli::cut_at_character(received, limit);
        FUZZ_CHECK(cut.size() <= limit && received.starts_with(cut));
        if (core::is_valid_utf8(received)) FUZZ_CHECK(core::is_valid_utf8(cut));
    }
    const auto trimmed = cli::trim_white_space(received);
    // Text that trims to nothing passes too, since an empty string is found at position 0.
    FUZZ_CHECK(received.find(trimmed) != std::string::npos);
    FUZZ_CHECK(cli::trim_white_space(trimmed) == trimmed);
    if (core::is_valid_utf8(received)) FUZZ_CHECK(core::is_valid_utf8(trimmed));
}

void check_worker_arguments(std::string_view input) {
    const auto args = fuzz::split_on_nul(input);
    if (args.size() > MAX_ARGS) return;
    const auto checked = cli::check_worker_arguments(args);
    if (!checked) {
        FUZZ_CHECK(checked.error().starts_with("refusing to elevate `"));
        return;
    }
    // Accepted: an allowed vector, perhaps a Disconnect's deadline, then the state directory.
    const size_t n = args.size();
    // The size test comes first because the indexes count back from the end and would wrap on a
    // shorter vector.
    FUZZ_CHECK(n >= 3 && args[n - 2] == "--state" && cli::is_usable_state_directory(args[n - 1]));
    // Five is the least that leaves a command before the two pairs: at n = 5 the flag is args[1],
    // and dropping four elements leaves args[0] alone.
    const bool deadline = n >= 5 && args[n - 4] == "--desktop-action-not-after-unix-ms";
    const std::vector<std::string> vector(args.begin(), args.end() - (deadline ? 4 : 2));
    FUZZ_CHECK(cli::check_elevation_allow_list(vector).has_value());
    if (deadline) FUZZ_CHECK(vector == std::vector<std::string>{"disconnect"});
}

void check_socket_table(std::string_view input) {
    // The tuple takes bytes 0-3, 4-5, 6-9 and 10-11, high byte first; the table text starts at
    // byte 12.
    if (input.size() < 12) return;
    auto u32 = [&](size_t at) {
        return uint32_t{static_cast<uint8_t>(input[at])} << 24 |
               uint32_t{static_cast<uint8_t>(input[at + 1])} << 16 |
               uint32_t{static_cast<uint8_t>(input[at + 2])} << 8 |
               uint32_t{static_cast<uint8_t>(input[at + 3])};
    };
    platform::TcpFourTuple tuple{u32(0), static_cast<uint16_t>(u32(4) >> 16), u32(6),
                                 static_cast<uint16_t>(u32(8) & 0xFFFF)};
    const auto table = input.substr(12);
    const auto owner = platform::open_socket_owner(table, tuple);
    if (!owner) return;
    // Whatever matched spelt the local port in hexadecimal somewhere.
    std::string lower(table);
    // The port is formatted in lower case and padded to four digits, so 8080 is sought as ":1f90"
    // and 80 as ":0050".
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    FUZZ_CHECK(lower.find(fmt::format(":{:04x}", tuple.local_port)) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libFuzzer keeps an input out of its corpus when the target returns -1.
    if (size == 0) return -1;
    const auto input = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check_reply(input);
            break;
        case 1:
            check_worker_arguments(input);
            break;
        default:
            check_socket_table(input);
            break;
    }
    return 0;
}

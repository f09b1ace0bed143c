// Reading the kernel's table of IPv4 TCP sockets (/proc/net/tcp), to learn which user holds the
// far end of a loopback connection. Kept apart and pure so that tests and the fuzzer can feed
// it any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvoran::platform {

// One TCP connection seen from the socket that is looked up: its own address and port, and the
// address and port it is connected to. Addresses are IPv4 in host order (127.0.0.1 is
// 0x7F000001).
struct TcpFourTuple {
    uint32_t local_address = 0;
    uint16_t local_port = 0;
    uint32_t remote_address = 0;
    uint16_t remote_port = 0;
};

// The user id of the open socket with exactly this four-tuple, from a text in the form of
// /proc/net/tcp. Entries without an inode (sockets their program has closed, which the kernel
// lists with user 0) and lines that are not well formed are skipped.
std::optional<uint32_t> open_socket_owner(std::string_view table, const TcpFourTuple& tuple);

}  // namespace halvoran::platform

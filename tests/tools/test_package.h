// The package bytes of the download tests: the same on every system, so the Windows tests
// under Wine can compare what they downloaded from update_peer_server with their own copy.
#pragma once

#include <cstddef>
#include <string>

namespace halvoran::testing {

// `size` bytes of lower-case letters in a pattern that does not repeat within a piece, so a
// misplaced or repeated piece shows.
inline std::string make_test_package(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

}  // namespace halvoran::testing

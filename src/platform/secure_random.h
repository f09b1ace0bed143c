// One-time secrets such as the elevation reply token: bytes from the system's random generator,
// compared without an early exit and wiped once they are no longer needed. Linux takes them
// from libsodium, Windows from BCrypt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvoran::platform {

// Fills `out` from the system's cryptographic random generator. The generator does not fail
// on any supported system; if it ever does, the process ends rather than hand out a guessable
// secret.
void fill_random(std::span<uint8_t> out);

// True when both have the same length and the same bytes; the time taken depends on the
// length only, never on where the first difference lies.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(std::span<uint8_t> bytes);

}  // namespace halvoran::platform

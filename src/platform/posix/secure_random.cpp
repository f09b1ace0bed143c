#include "platform/secure_random.h"

#include <sodium.h>

namespace halvoran::platform {

void fill_random(std::span<uint8_t> out) {
    // sodium_init only picks the fastest implementations; the generator works without it.
    if (::sodium_init() < 0) {
    }
    ::randombytes_buf(out.data(), out.size());
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> bytes) { ::sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace halvoran::platform

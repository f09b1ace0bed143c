/*
 * Fills buffers with random bytes from the system's generator, compares byte strings without
 * stopping at the first difference, and wipes memory.
 */
#include "platform/secure_random.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>
#include <limits>

namespace halvoran::platform {

void fill_random(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // One call takes a ULONG count, so a larger span is filled in several pieces.
        const auto count = static_cast<ULONG>(
            std::min<size_t>(out.size() - filled, std::numeric_limits<ULONG>::max()));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + filled, count,
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A secret from a failed generator could be guessed; nothing may go on with it.
        if (status < 0) std::abort();
        filled += count;
    }
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Gathers the differing bits of every pair; volatile keeps the compiler from leaving the loop
    // early.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Unlike a plain memset, SecureZeroMemory is not optimized away when the buffer is never read
// again.
void wipe(std::span<uint8_t> bytes) {
    ::SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace halvoran::platform

// Shared pieces of the fuzz targets: turning the fuzzer's bytes into the shapes the readers take,
// and a check that stops the run, so a broken invariant is reported like a crash with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// NUL bytes separate the parts: an argument vector, or a text and the values that go with it.
// "" is no part at all; "a\0" is "a" and "".
inline std::vector<std::string> split_on_nul(std::string_view text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t nul = text.find('\0', start);
        if (nul == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, nul - start));
        start = nul + 1;
    }
}

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace halvoran::fuzz

// Active in every build type: the fuzz build is the one place these checks exist for.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::halvoran::fuzz::check_failed(#condition, __FILE__, __LINE__))

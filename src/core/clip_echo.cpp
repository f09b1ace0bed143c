#include "core/clip_echo.h"

namespace halvoran::core {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Bytes of the character that starts at `at`: a whole UTF-8 sequence, or a single byte where the
// input is not UTF-8 there (so even invalid input is cut after a bounded number of bytes).
std::size_t character_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[at + i]))) return 1;
    }
    return length;
}

}  // namespace

std::string clip_echo(std::string_view text) {
    // Bytes bound characters from above: short texts need no walk.
    if (text.size() <= MAX_ECHO_CHARS) return std::string(text);
    std::size_t at = 0;
    std::size_t keep = 0;  // bytes of the first MAX_ECHO_CHARS - 1 characters
    for (std::size_t characters = 0; at < text.size(); ++characters) {
        if (characters == MAX_ECHO_CHARS - 1) keep = at;
        if (characters == MAX_ECHO_CHARS) {
            std::string clipped(text.substr(0, keep));
            clipped += ECHO_ELLIPSIS;
            return clipped;
        }
        at += character_length(text, at);
    }
    return std::string(text);
}

}  // namespace halvoran::core

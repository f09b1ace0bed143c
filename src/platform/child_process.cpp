// The part of the child-process seam that is the same on every system.
#include "platform/child_process.h"

namespace halvoran::platform {

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < n) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char second_lo = 0x80, second_hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            second_lo = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            second_hi = 0x9F;  // no UTF-16 surrogates
        } else if (lead == 0xF0) {
            length = 4;
            second_lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            second_hi = 0x8F;  // nothing above U+10FFFF
        }
        if (length == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Count the bytes that still form the start of a valid sequence; a broken sequence is
        // replaced as one unit and decoding resumes at the byte that broke it.
        size_t valid = 1;
        while (valid < length && i + valid < n) {
            unsigned char b = byte(i + valid);
            unsigned char lo = valid == 1 ? second_lo : 0x80;
            unsigned char hi = valid == 1 ? second_hi : 0xBF;
            if (b < lo || b > hi) break;
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(REPLACEMENT);
        }
        i += valid;
    }
    return out;
}

}  // namespace halvoran::platform

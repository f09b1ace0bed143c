/*
 * Lower-cases one code point at a time: ASCII directly, the rest through the system's mapping in
 * UTF-16.
 */
#include "platform/text_case.h"

#include <windows.h>

namespace halvoran::platform {

uint32_t lower_case_code_point(uint32_t code_point) {
    if (code_point < 0x80) {
        if (code_point >= 'A' && code_point <= 'Z') return code_point + ('a' - 'A');
        return code_point;
    }
    // Surrogate halves and values past the last code point are not characters and come back
    // unchanged.
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return code_point;
    wchar_t units[2];
    int count = 1;
    if (code_point < 0x10000) {
        units[0] = static_cast<wchar_t>(code_point);
    } else {
        // U+10400 has the offset 0x400, which splits into the units 0xD801 and 0xDC00; the return
        // below joins a pair by the reverse sum.
        const uint32_t offset = code_point - 0x10000;
        units[0] = static_cast<wchar_t>(0xD800 + (offset >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + (offset & 0x3FF));
        count = 2;
    }
    wchar_t lower[4];
    // The invariant locale: the same mapping whatever the user's language (no Turkish i).
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, count, lower,
                                       4, nullptr, nullptr, 0);
    if (length == 1) return lower[0];
    if (length == 2 && lower[0] >= 0xD800 && lower[0] < 0xDC00 && lower[1] >= 0xDC00 && lower[1] < 0xE000)
        return 0x10000 + ((static_cast<uint32_t>(lower[0]) - 0xD800) << 10) +
               (static_cast<uint32_t>(lower[1]) - 0xDC00);
    // A failed call, or a result that is not one code point, leaves the input as it was.
    return code_point;
}

}  // namespace halvoran::platform

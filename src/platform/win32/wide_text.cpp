#include "platform/win32/wide_text.h"

#include <windows.h>

#include <climits>

namespace halvoran::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The API counts in int; longer texts are converted in pieces that end on a character
    // boundary, so no sequence is split.
    std::wstring out;
    while (!utf8.empty()) {
        size_t take = utf8.size();
        if (take > INT_MAX / 2) {
            take = INT_MAX / 2;
            while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
        }
        const int in_len = static_cast<int>(take);
        const int need = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
        if (need <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(need));
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, out.data() + at, need);
        utf8.remove_prefix(take);
    }
    return out;
}

std::string from_wide(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    std::string out;
    while (!utf16.empty()) {
        size_t take = utf16.size();
        if (take > INT_MAX / 4) {
            take = INT_MAX / 4;
            // Not between the two halves of a surrogate pair.
            if (utf16[take - 1] >= 0xD800 && utf16[take - 1] <= 0xDBFF) --take;
        }
        const int in_len = static_cast<int>(take);
        const int need =
            WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, nullptr, 0, nullptr, nullptr);
        if (need <= 0) break;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(need));
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, out.data() + at, need, nullptr,
                            nullptr);
        utf16.remove_prefix(take);
    }
    return out;
}

}  // namespace halvoran::platform::win32

/*
 * Converts between UTF-8 and UTF-16 for the Windows calls, checks UTF-16 for unpaired surrogates
 * and puts system error codes into words. Both conversions work piece by piece, asking for the
 * size first and then appending to the result. If a piece cannot be converted, they return what
 * came before it.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <climits>
#include <string>

namespace halvoran::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The API counts in int; longer texts are converted in pieces that end on a character
    // boundary, so no sequence is split.
    std::wstring out;
    while (!utf8.empty()) {
        size_t take = utf8.size();
        if (take > INT_MAX / 2) {
            // The byte at the cut would start the next piece; while it is a continuation byte
            // (binary 10xxxxxx) the cut moves back to that character's first byte.
            take = INT_MAX / 2;
            while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
        }
        const int in_len = static_cast<int>(take);
        // With no flags set, malformed bytes do not fail the call but become replacement
        // characters.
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
        // One unit takes at most three bytes in UTF-8, so a quarter of INT_MAX keeps the output
        // size within int too.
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

// The pair D83D DE00 passes; either half alone, or the two in reverse order, fails. Empty text
// passes.
bool is_unicode(std::wstring_view utf16) {
    for (size_t i = 0; i < utf16.size(); ++i) {
        const wchar_t unit = utf16[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
    }
    return true;
}

std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address in buffer, hence the cast and the
    // LocalFree. Inserts are ignored because there are no arguments to fill them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    // "Access is denied." with its line break becomes "Access is denied", which fits inside a
    // longer message.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    if (text.empty()) return "system error " + std::to_string(code);
    return from_wide(text);
}

std::string last_error_text() {
    // Call it straight after the failed call, before another one replaces the thread's error code.
    return system_error_text(GetLastError());
}

}  // namespace halvoran::platform::win32

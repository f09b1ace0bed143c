/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions, first with valid text that
 * must come through unchanged, then with malformed input that must turn into U+FFFD.
 */
#include "platform/win32/wide_text.h"

#include <gtest/gtest.h>

namespace halvoran::platform::win32 {
namespace {

TEST(WideText, RoundTripsTextOutsideAscii) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {"it\xE2\x80\x99s", L"it\u2019s"},              // U+2019, three bytes
        {"\xF0\x9F\x98\x80 face", L"\U0001F600 face"},  // a surrogate pair
        {std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_wide(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(from_wide(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(WideText, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(to_wide("a\xFF"
                      "b"),
              L"a\uFFFD"
              L"b");
    EXPECT_EQ(to_wide("\xE2\x80"), L"\uFFFD");  // a sequence cut short
    // A high surrogate without its partner becomes U+FFFD, EF BF BD in UTF-8, and the x after it
    // is kept.
    EXPECT_EQ(from_wide(std::wstring(1, wchar_t(0xD800)) + L"x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace halvoran::platform::win32

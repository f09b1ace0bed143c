/*
 * Feeds byte strings, broken and valid, to the lossy decoder and compares the whole result, so
 * both the number and the place of the U+FFFD replacements are fixed.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"

using halvoran::platform::decode_utf8_lossy;

namespace {

// A macro rather than a constant, so that it joins neighbouring string literals at compile time.
#define FFFD "\xEF\xBF\xBD"

TEST(CliLossyDecoding, ReplacesEachMaximalInvalidSubsequenceOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // E1 80 C3 A9 shows the rule: E1 80 is a good start cut short and becomes one replacement,
    // then C3 A9 decodes as usual. In E0 80 AF the 80 may not follow E0, so each byte is replaced
    // alone, three in all.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii and controls stay", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
        {"valid two, three and four bytes", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
         "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation bytes",
         "a\x80\xBF"
         "b",
         "a" FFFD FFFD "b"},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", FFFD FFFD FFFD FFFD},
        {"overlong encoding", "\xC0\xAF", FFFD FFFD},
        {"overlong three bytes", "\xE0\x80\xAF", FFFD FFFD FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"truncated sequence is one replacement",
         "\xE4\xB8"
         "x",
         FFFD "x"},
        {"truncated four bytes at the end", "ok\xF0\x9F\x98", "ok" FFFD},
        {"broken sequence resumes at the breaking byte", "\xE1\x80\xC3\xA9", FFFD "\xC3\xA9"},
        {"the stand-in's bad bytes", "bad bytes: \xFF\xFE\xC3( end\n",
         "bad bytes: " FFFD FFFD FFFD "( end\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.name;
}

// Tens of kilobytes mixing one- to four-byte characters, so a character split at some internal
// boundary would show up.
TEST(CliLossyDecoding, ValidTextIsReturnedUnchanged) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "ünïcödé 中文 😀 ";
    EXPECT_EQ(decode_utf8_lossy(text), text);
}

}  // namespace

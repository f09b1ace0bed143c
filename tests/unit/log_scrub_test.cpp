/*
 * Checks the cleaning of text for the log: runs of white space and control characters become one
 * space, home directories and words that hold a web or mail address become markers, and the result
 * is cut at 768 characters. Most tests pass both home directories explicitly, so the machine's own
 * environment cannot change the result; one test uses the one-argument form, which reads HOME
 * itself.
 */
#include "core/log_scrub.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace halvoran::core;

namespace {

struct ScrubCase {
    const char* label;
    std::string input;
    std::string expected;
};

using halvoran::testing::repeated;

}  // namespace

TEST(LogScrub, SpacingAndControlCharacters) {
    // Some literals are split after a byte escape because a hex escape takes in every hex digit
    // that follows: "\x85b" in one piece would be read as a single, too large value.
    const std::vector<ScrubCase> cases = {
        {"empty", "", ""},
        {"only spaces and controls", " \t\r\n\x01\x7f ", ""},
        {"tab and line feeds separate words", "a\tb\n\nc", "a b c"},
        {"leading, trailing and double spaces", "  one  two  ", "one two"},
        {"C1 control U+0085 and NBSP U+00A0",
         "a\xc2\x85"
         "b\xc2\xa0"
         "c",
         "a b c"},
        {"wide white space U+3000 and U+2028",
         "a\xe3\x80\x80"
         "b\xe2\x80\xa8"
         "c",
         "a b c"},
        {"invalid bytes become U+FFFD",
         "bad\xff"
         "byte",
         "bad\xef\xbf\xbd"
         "byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scrub_log_text(c.input, std::nullopt, std::nullopt), c.expected);
    }
}

TEST(LogScrub, AddressesAreRedacted) {
    const std::vector<ScrubCase> cases = {
        {"https word", "fetch https://x.example/a?token=1 done", "fetch [redacted-url] done"},
        {"upper-case scheme", "HTTP://X.EXAMPLE", "[redacted-url]"},
        {"mixed-case scheme", "HtTpS://x", "[redacted-url]"},
        {"the 7-byte scheme alone", "http://", "[redacted-url]"},
        {"the 8-byte scheme without its last byte", "https:/", "https:/"},
        // A secret in an address must not hide behind a prefix.
        {"scheme after a parenthesis", "(https://x.example/?key=s)", "[redacted-url]"},
        {"scheme after key=", "url=http://h/p", "[redacted-url]"},
        {"scheme without slashes", "mailto:http:x", "mailto:http:x"},
        {"e-mail", "sent to ann@example.org", "sent to [redacted-email]"},
        {"three-character e-mail", "a@.", "[redacted-email]"},
        {"dot only before the at sign", "first.last@host", "first.last@host"},
        {"no dot", "user@localhost", "user@localhost"},
        {"dot after the last at sign", "a@b@c.d", "[redacted-email]"},
        {"plain words", "port=8080 state=connected", "port=8080 state=connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scrub_log_text(c.input, std::nullopt, std::nullopt), c.expected);
    }
}

TEST(LogScrub, HomeDirectories) {
    struct HomeCase {
        const char* label;
        // An absent value and an empty one both mean that there is nothing to replace.
        std::optional<std::string_view> home;
        std::optional<std::string_view> profile;
        std::string input;
        std::string expected;
    };
    // The home is matched as plain, case-sensitive text across word borders, which is why
    // "/home/Ann Lee" is replaced whole. When both variables name the same directory, the result
    // still holds one marker.
    const std::vector<HomeCase> cases = {
        {"HOME replaced", "/home/ann", std::nullopt, "read /home/ann/.config/x",
         "read <user-home>/.config/x"},
        {"USERPROFILE twice, HOME unset", std::nullopt, "C:\\Users\\Ann",
         "C:\\Users\\Ann\\a C:\\Users\\Ann\\b", "<user-home>\\a <user-home>\\b"},
        {"empty HOME replaces nothing", "", std::nullopt, "a b", "a b"},
        {"both the same", "/home/ann", "/home/ann", "/home/ann", "<user-home>"},
        {"a home with a space is replaced whole", "/home/Ann Lee", std::nullopt,
         "open /home/Ann Lee/f", "open <user-home>/f"},
        {"case-sensitive", "/home/ann", std::nullopt, "/HOME/ANN", "/HOME/ANN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scrub_log_text(c.input, c.home, c.profile), c.expected);
    }
}

TEST(LogScrub, ReadsHomeFromTheEnvironment) {
    const char* saved = std::getenv("HOME");
    // The value is copied because the pointer from getenv may no longer be valid once the variable
    // is changed.
    const std::string previous = saved ? saved : "";
#ifndef _WIN32
    ::setenv("HOME", "/home/scrub-test", 1);
    // HOME is put back before the result is checked, so later tests see the real value.
    const auto scrubbed = scrub_log_text("/home/scrub-test/log");
    // A variable that was not set must be removed again, since an empty value is not the same as
    // none.
    if (saved) {
        ::setenv("HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
#else
    // The C runtime's own copy of the environment, which getenv reads; an empty value removes.
    ::_putenv_s("HOME", "/home/scrub-test");
    const auto scrubbed = scrub_log_text("/home/scrub-test/log");
    ::_putenv_s("HOME", previous.c_str());
#endif
    EXPECT_EQ(scrubbed, "<user-home>/log");
}

TEST(LogScrub, CutsAtCharactersNotBytes) {
    EXPECT_EQ(scrub_log_text(std::string(800, 'a'), std::nullopt, std::nullopt),
              std::string(768, 'a'));
    // 800 two-byte characters keep 768 characters, 1,536 bytes.
    const auto cut = scrub_log_text(repeated("\xc3\xa9", 800), std::nullopt, std::nullopt);
    // A cut at 768 bytes would leave only 384 of these two-byte characters, so this length shows
    // that characters are counted.
    EXPECT_EQ(cut, repeated("\xc3\xa9", 768));
    EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(LogScrub, ScrubbingTwiceChangesNothing) {
    const std::string once = scrub_log_text(
        "fail /home/ann/x\tsee https://h/?k=1 or ann@example.org\n", "/home/ann", std::nullopt);
    EXPECT_EQ(once, "fail <user-home>/x see [redacted-url] or [redacted-email]");
    // The markers hold no address and no home path, so a text that passes through twice is not
    // changed further.
    EXPECT_EQ(scrub_log_text(once, "/home/ann", std::nullopt), once);
}

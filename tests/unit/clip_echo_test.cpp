/*
 * Checks the clipping that keeps echoed input short, first on its own and then through the error
 * texts that use it. The limit counts characters, not bytes, and the ellipsis takes one of the 128
 * places. The second test sends a ten-megabyte name through argument reading, the allow-list, the
 * strict JSON parser and the dispatcher's messages, so a message that stopped clipping would fail
 * there.
 */
#include "core/clip_echo.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <string>
#include <vector>

#include "cli/allow_list.h"
#include "core/command_args.h"
#include "core/log_scrub.h"
#include "core/strict_json.h"
#include "shell/dispatcher.h"

using namespace halvoran::core;

namespace {

using halvoran::testing::repeated;

const std::string ELLIPSIS = "\xe2\x80\xa6";
const std::string E_ACUTE = "\xc3\xa9";           // 2 bytes
const std::string EURO = "\xe2\x82\xac";          // 3 bytes
const std::string GRINNING = "\xf0\x9f\x98\x80";  // 4 bytes
// Far above the limit; it serves as input text, argument key, command name and command-line
// argument.
const std::string TEN_MB(10'000'000, 'n');

struct ClipCase {
    const char* label;
    std::string input;
    std::string expected;
};

}  // namespace

TEST(ClipEcho, KeepsShortTextsAndCutsLongOnesOnCharacterBoundaries) {
    // 128 characters pass unchanged; from 129 on, 127 are kept and the ellipsis becomes the 128th.
    // Example: 126 letters and three euro signs make 129, so the letters, one whole euro sign and
    // the ellipsis remain.
    const std::vector<ClipCase> cases = {
        {"empty", "", ""},
        {"128 ASCII characters", std::string(128, 'a'), std::string(128, 'a')},
        {"129 ASCII characters", std::string(129, 'a'), std::string(127, 'a') + ELLIPSIS},
        {"10 MB", TEN_MB, std::string(127, 'n') + ELLIPSIS},
        {"128 two-byte characters (256 bytes)", repeated(E_ACUTE, 128), repeated(E_ACUTE, 128)},
        {"129 two-byte characters", repeated(E_ACUTE, 129), repeated(E_ACUTE, 127) + ELLIPSIS},
        {"four-byte characters", repeated(GRINNING, 200), repeated(GRINNING, 127) + ELLIPSIS},
        {"a three-byte character across the cut", std::string(126, 'a') + repeated(EURO, 3),
         std::string(126, 'a') + EURO + ELLIPSIS},
        // Not UTF-8: each stray byte counts as one character, so the echo stays short.
        {"continuation bytes only", std::string(300, '\x80'), std::string(127, '\x80') + ELLIPSIS},
        {"a lead byte without its continuation", std::string(126, 'a') + "\xe2" + "bcd",
         std::string(126, 'a') + "\xe2" + ELLIPSIS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(clip_echo(c.input), c.expected);
    }
    // Clipping valid text must leave valid text. The second input has 100 + 99 = 199 characters,
    // so the cut falls among the four-byte ones.
    for (const auto& text :
         {repeated(E_ACUTE, 300), std::string(100, 'a') + repeated(GRINNING, 99)}) {
        EXPECT_TRUE(is_valid_utf8(clip_echo(text)));
    }
}

// Every rejection that names what the page sent names at most a clipped piece of it.
TEST(ClipEcho, RejectionTextsEchoAClippedPiece) {
    const std::string clipped = std::string(127, 'n') + ELLIPSIS;
    const ArgSpec spec{TEN_MB, ArgKind::text};
    // The command name is oversized here as well as the key, and each is clipped on its own.
    const auto missing = read_arg(nlohmann::json::object(), TEN_MB, spec);
    const auto mistyped = read_arg(nlohmann::json{{TEN_MB, 5}}, "run_cli", spec);
    // One object with the same 300000-letter key twice, which the strict parser must refuse.
    const std::string repeated_key =
        R"({")" + std::string(300'000, 'n') + R"(":1,")" + std::string(300'000, 'n') + R"(":2})";

    struct Rejection {
        const char* label;
        std::string text;
        std::string expected;
    };
    // The allow-list clips the joined command line as a whole, not each argument: "status " takes
    // 7 places, 120 letters follow, and the ellipsis makes 128.
    const std::vector<Rejection> texts = {
        {"missing argument", missing.error(),
         "command " + clipped + " is missing its argument `" + clipped + "`"},
        {"mistyped argument", mistyped.error(),
         "argument `" + clipped + "` of command run_cli must be a text"},
        {"allow-list refusal", halvoran::cli::check_cli_allow_list({"status", TEN_MB}).error(),
         "renderer is not allowed to run `status " + std::string(120, 'n') + ELLIPSIS + "`"},
        {"repeated key", parse_without_repeated_keys(repeated_key).error(),
         "repeated key " + clipped},
        {"no body", halvoran::shell::no_body_text(TEN_MB),
         "command " + clipped + " is not available in this build yet"},
        {"body failed", halvoran::shell::body_failed_text(TEN_MB),
         "command " + clipped + " failed unexpectedly"},
    };
    for (const auto& [label, text, expected] : texts) {
        // Compared whole, reported by size: a failure must not print megabytes.
        EXPECT_TRUE(text == expected)
            << label << ": " << text.size() << " bytes, " << text.substr(0, 200);
    }
}

/*
 * Checks the rules for feedback text and report ids, and the argument list built for the feedback
 * command. Each validator is run over a table, and every refusal must carry one fixed message
 * whatever the cause. The text itself does not appear among the arguments, which hold `--stdin` in
 * its place.
 */
#include "cli/feedback.h"

#include <gtest/gtest.h>

#include <string>

using namespace halvoran::cli;

namespace {

// Joins whole copies of `piece`, so the result has `times` times its byte length, not its
// character count.
std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CliFeedback, ContentMustBeOneTo4096BytesAndNotBlank) {
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
    };
    // The limit counts bytes: the Chinese character takes 3, so 1365 of them plus "a" make 4096,
    // and 1366 make 4098. Blankness is judged on Unicode spaces too, while the stray byte FF
    // counts as content.
    const Case cases[] = {
        {"one character", "x", true},
        {"text with white space around it", "  \n fine \t\n", true},
        {"empty", "", false},
        {"spaces and line breaks only", " \n \r\n\t ", false},
        {"no-break and ideographic spaces only", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", false},
        {"4096 bytes", std::string(4096, 'a'), true},
        {"4097 bytes", std::string(4097, 'a'), false},
        {"4096 bytes mostly white space", std::string(4095, ' ') + "a", true},
        {"multi-byte text counted in bytes: 4096", repeat("中", 1365) + "a", true},
        {"multi-byte text counted in bytes: 4098", repeat("中", 1366), false},
        {"bytes that are not text are not blank", "\xFF", true},
    };
    for (const auto& c : cases) {
        auto result = check_feedback_content(c.content);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error(), "feedback must be between 1 and 4096 bytes");
        }
    }
}

TEST(CliFeedback, DiagnosticReportIds) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // An empty id is valid and means that no report is attached. The accented letter is refused,
    // so letters outside ASCII do not count as name characters.
    const Case cases[] = {
        {"", true},
        {"dr-4f2a_9", true},
        {std::string(128, 'r'), true},
        {std::string(129, 'r'), false},
        {"report.1", false},
        {"report 1", false},
        {"-report", false},
        {"rép", false},
    };
    for (const auto& c : cases) {
        auto result = check_diagnostic_report_id(c.id);
        EXPECT_EQ(result.has_value(), c.accepted) << c.id;
        if (!result) {
            EXPECT_EQ(result.error(), "invalid diagnostic report id");
        }
    }
}

TEST(CliFeedback, ArgumentsNameTheReportOnlyWhenThereIsOne) {
    // With an id, the option and its value follow the fixed arguments as two separate entries.
    EXPECT_EQ(feedback_arguments(""), (std::vector<std::string>{"feedback", "--stdin", "--json"}));
    EXPECT_EQ(
        feedback_arguments("dr-1"),
        (std::vector<std::string>{"feedback", "--stdin", "--json", "--diagnostic-report", "dr-1"}));
}

}  // namespace

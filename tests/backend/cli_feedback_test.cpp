// Feedback submission against the stand-in: the text travels on standard input, untouched, and
// nothing of it reaches the shell log.
#include "cli/feedback.h"

#include <gtest/gtest.h>

#include "standin_support.h"

using namespace halvoran::cli;
using namespace standin_test;

namespace {

TEST(CliFeedbackSubmission, TextArrivesByteForByteOnStandardInput) {
    StandinState state;
    // Three bytes in front, 4090 letters and three bytes behind make exactly 4096, the largest
    // size the refusal text allows. The whitespace at both ends would expose any trimming on the
    // way to the program.
    std::string content = " \n\t" + std::string(4096 - 6, 'f') + "\r\n ";
    ASSERT_EQ(content.size(), 4096u);

    // Taken before the run, so that the check at the end sees what this submission logged.
    LogCursor log;
    auto outcome = submit_feedback(content, "", standin_directory());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
    EXPECT_TRUE(Json::parse(outcome->stdout_text)["data"].contains("feedback_id"));

    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"], Json::array({"feedback", "--stdin", "--json"}));
    EXPECT_EQ(journal[0]["stdin"], content);
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
    EXPECT_TRUE(log.lines().empty());
}

TEST(CliFeedbackSubmission, ReportIdTravelsOnTheCommandLine) {
    StandinState state;
    auto outcome = submit_feedback("the tray icon is blurry", "dr-4f2a_9", standin_directory());
    ASSERT_TRUE(outcome) << outcome.error();
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    // The id follows the fixed arguments as a flag and its value, while the text itself stays off
    // the command line.
    EXPECT_EQ(journal[0]["args"],
              Json::array({"feedback", "--stdin", "--json", "--diagnostic-report", "dr-4f2a_9"}));
    EXPECT_EQ(journal[0]["stdin"], "the tray icon is blurry");
}

TEST(CliFeedbackSubmission, ProgramThatDoesNotReadLeavesNothingBehind) {
    StandinState state;
    // Exit code 5 is distinctive, so a run that does get an outcome can be recognised as this
    // rule's.
    state.rule({{"args", {"feedback"}}, {"skip_stdin", true}, {"exit_code", 5}});

    LogCursor log;
    auto outcome = submit_feedback(std::string(4096, 'q'), "", standin_directory());
    // Whether the text fitted into the pipe before the program left is a race; either answer is
    // fine, as long as the shell is unharmed and the program was reaped.
    if (outcome) {
        EXPECT_EQ(outcome->code, 5);
    } else {
        EXPECT_EQ(outcome.error(), "cannot send Halvoran feedback input: Broken pipe");
    }
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    // Null here means the program never read its input, which differs from having read an empty
    // text.
    EXPECT_TRUE(journal[0]["stdin"].is_null());
    // The process id comes from the program's own journal entry, so reaping can be checked on the
    // error path too, where no outcome is returned.
    pid_t child = journal[0]["pid"];
    EXPECT_TRUE(already_reaped(child));
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(log.lines().empty());
}

TEST(CliFeedbackSubmission, InvalidInputIsRefusedBeforeAnythingRuns) {
    StandinState state;
    // Four bytes would fit the range, so this text is refused for being blank and not for its raw
    // length.
    EXPECT_EQ(submit_feedback(" \n \n", "", standin_directory()).error(),
              "feedback must be between 1 and 4096 bytes");
    // The dot makes this id invalid, whereas the hyphen and underscore of dr-4f2a_9 are accepted
    // above.
    EXPECT_EQ(submit_feedback("fine", "report.1", standin_directory()).error(),
              "invalid diagnostic report id");
    // Text and id are both acceptable here, so the call gets as far as looking for the program and
    // fails there.
    TempDir empty;
    EXPECT_EQ(submit_feedback("fine", "", empty.path()).error(),
              "sidecar not found at " + (empty.path() / "halvoran").string());
    EXPECT_TRUE(state.journal().empty());
}

}  // namespace

// The state-directory query against the stand-in.
#include "cli/state_directory.h"

#include <gtest/gtest.h>

#include "standin_support.h"

using namespace halvoran::cli;
using namespace standin_test;
using namespace std::chrono_literals;

namespace {

TEST(CliStateDirectoryQuery, AnswersTheProgramsOwnDirectory) {
    StandinState state;
    // No limit is passed, so the query runs with its default one.
    auto directory = query_state_directory(standin_directory());
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(*directory, state.path().string());

    // The query uses the local form of status, runs once and gives the program no input to wait
    // for.
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"], Json::array({"status", "--local", "--json"}));
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
}

TEST(CliStateDirectoryQuery, JudgesWhatTheProgramPrinted) {
    StandinState state;
    struct Case {
        const char* name;
        Json rule;
        std::string expected;  // the directory, or the start of the error text
        bool ok;
    };
    // The printed envelope decides, not the exit code: the last case exits with 4 and still yields
    // its directory, with the blanks around the JSON ignored and the space inside the path kept. A
    // second JSON value after the first makes the output unreadable, and a relative path is
    // unusable.
    const Case cases[] = {
        {"error object",
         {{"fail", {{"reason", "internal"}}}},
         "the CLI did not report a usable state directory",
         false},
        {"status then trailing text",
         {{"stdout", "{\"data\":{\"state_dir\":\"/s\"}}\n{\"more\":1}"}},
         "cannot read the CLI's status envelope: ",
         false},
        {"relative directory",
         {{"stdout", "{\"data\":{\"state_dir\":\"state/halvoran\"}}"}},
         "the CLI did not report a usable state directory",
         false},
        {"failing exit with a usable status",
         {{"stdout", "  {\"data\":{\"state_dir\":\"/var/lib/x y\"}}\n"}, {"exit_code", 4}},
         "/var/lib/x y",
         true},
    };
    for (const auto& c : cases) {
        // The cases are const, so the arguments that make the rule match are added to a copy.
        Json rule = c.rule;
        rule["args"] = {"status"};
        // Rules are added to the same state on every pass, so each case relies on the newest rule
        // deciding the answer.
        state.rule(rule);
        auto directory = query_state_directory(standin_directory());
        if (c.ok) {
            ASSERT_TRUE(directory) << c.name << ": " << directory.error();
            EXPECT_EQ(*directory, c.expected) << c.name;
        } else {
            ASSERT_FALSE(directory) << c.name;
            // Only the start is compared, because the unreadable envelope's error goes on with
            // details of the parse failure.
            EXPECT_TRUE(directory.error().starts_with(c.expected))
                << c.name << ": " << directory.error();
        }
    }
}

TEST(CliStateDirectoryQuery, HangingProgramIsKilledAtTheLimit) {
    // Lets the test process inherit and reap the grandchild after the program that started it is
    // gone.
    Subreaper subreaper;
    StandinState state;
    state.rule({{"args", {"status"}}, {"sleep_ms", 60000}, {"grandchild", true}});

    // Past HUNG_RUN_DEADLINE, and not whole seconds, so the text names it in milliseconds.
    constexpr auto limit = 5250ms;
    static_assert(limit >= HUNG_RUN_DEADLINE);
    auto started = std::chrono::steady_clock::now();
    auto directory = query_state_directory(standin_directory(), limit);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(),
              "cannot ask the CLI where this user's state lives: no answer within 5250 ms");
    // Both bounds are needed: the lower one shows the query did not give up early, the upper one
    // that it did not sit out the sleep.
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, GRANDCHILD_SLEEP / 2) << "the query waited for the program to end";
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u) << "the program had not started by the limit";
    // Killing the program alone would not be enough, as the grandchild would go on sleeping past
    // this wait.
    EXPECT_TRUE(reap_within(journal[0]["grandchild_pid"].get<pid_t>(), GRANDCHILD_SLEEP / 4))
        << "the grandchild outlived the limit";
}

TEST(CliStateDirectoryQuery, MissingProgram) {
    // An existing but empty directory, so the error names the path where the program was expected.
    TempDir empty;
    auto directory = query_state_directory(empty.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "sidecar not found at " + (empty.path() / "halvoran").string());
}

}  // namespace

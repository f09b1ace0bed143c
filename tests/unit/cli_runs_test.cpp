/*
 * Checks three helpers that work on a command's argument list: one classifies a run as quiet, one
 * turns a timeout into a deadline, one adds the state directory. The last two edit the caller's
 * list in place and report refusals through std::expected. The tests therefore look at the list
 * after each call as well as at the result, since a refused or unaffected command must keep its
 * arguments. Clock readings and the directory query are passed in, which keeps the results exact.
 */
#include "cli/cli_runs.h"

#include <gtest/gtest.h>

using namespace halvoran::cli;
using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

TEST(CliRuns, QuietRunsAreThePeriodicStatusAndRegionQueries) {
    struct Case {
        Args args;
        bool quiet;
    };
    // The whole list decides, not its first word: a region or --cancel makes `exit` an action, and
    // without --json it is not the periodic query either. The empty list must be answered without
    // reading a first element.
    const Case cases[] = {
        {{"status", "--json"}, true},      {{"status", "--local", "--json"}, true},
        {{"exit", "--json"}, true},        {{"exit", "--cancel", "--json"}, false},
        {{"exit", "us", "--json"}, false}, {{"exit"}, false},
        {{"connect", "--json"}, false},    {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_quiet_run(c.args), c.quiet) << c.args.size();
}

// Two fixed clock readings with unrelated values, so a result computed from the wrong clock cannot
// match.
class CliDisconnectDeadline : public ::testing::Test {
  protected:
    // 2023-11-14T22:13:20.123Z
    const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1700000000123)};
    const std::chrono::steady_clock::time_point mono{std::chrono::seconds(5000)};
};

TEST_F(CliDisconnectDeadline, AppendsTheNotAfterTimeAndReturnsTheDeadline) {
    Args args{"disconnect", "--json"};
    auto deadline = desktop_action_deadline(args, 60000, wall, mono);
    ASSERT_TRUE(deadline) << deadline.error();
    // Two layers: the outer expected says the call was accepted, the inner optional says there is
    // a deadline at all.
    ASSERT_TRUE(*deadline);
    // The same 60000 ms is added to both clocks: the caller gets steady time, while the argument
    // carries wall time, 1700000000123 + 60000 = 1700000060123.
    EXPECT_EQ(**deadline, mono + 60000ms);
    EXPECT_EQ(args, (Args{"disconnect", "--json", "--desktop-action-not-after-unix-ms",
                          "1700000060123"}));
}

TEST_F(CliDisconnectDeadline, BoundsAndCommand) {
    struct Case {
        Args args;
        std::optional<uint64_t> timeout;
        std::optional<std::string> error;  // none: accepted
    };
    const std::string bound = "the Desktop disconnect deadline is outside its safety bound";
    const std::string only = "a Desktop action deadline is valid only for Disconnect";
    // Both ends of the range are accepted, 1 and 600000 ms, and their outer neighbours 0 and
    // 600001 are refused. The last two cases use a good timeout, so only the command can be the
    // reason.
    const Case cases[] = {
        {{"disconnect", "--json"}, 1, std::nullopt},
        {{"disconnect", "--json"}, 600000, std::nullopt},
        {{"disconnect", "--json"}, 0, bound},
        {{"disconnect", "--json"}, 600001, bound},
        {{"connect", "--json"}, 60000, only},
        {{}, 60000, only},
    };
    for (const auto& c : cases) {
        Args args = c.args;
        auto deadline = desktop_action_deadline(args, c.timeout, wall, mono);
        if (c.error) {
            ASSERT_FALSE(deadline) << *c.timeout;
            EXPECT_EQ(deadline.error(), *c.error);
            EXPECT_EQ(args, c.args) << "nothing is appended on a refusal";
        } else {
            ASSERT_TRUE(deadline) << deadline.error();
            // Two more entries: the option and its value.
            EXPECT_EQ(args.size(), c.args.size() + 2);
        }
    }
}

// `connect` is refused with a timeout but passes without one: the command is judged only when a
// deadline is asked for.
TEST_F(CliDisconnectDeadline, WithoutATimeoutNothingChanges) {
    Args args{"connect", "--json"};
    auto deadline = desktop_action_deadline(args, std::nullopt, wall, mono);
    ASSERT_TRUE(deadline);
    EXPECT_FALSE(*deadline);
    EXPECT_EQ(args, (Args{"connect", "--json"}));
}

TEST_F(CliDisconnectDeadline, ClockBeforeTheEpochFails) {
    Args args{"disconnect", "--json"};
    // With the timeout added the sum would be 59000 ms, a valid time after the epoch, yet the
    // reading itself is refused and the list stays at two entries.
    auto early = std::chrono::system_clock::time_point{} - 1s;
    auto deadline = desktop_action_deadline(args, 60000, early, mono);
    ASSERT_FALSE(deadline);
    EXPECT_EQ(args.size(), 2u);
}

TEST(CliRuns, StateDirectoryIsAttachedToTheHandoffOnly) {
    int queries = 0;
    auto query = [&]() -> std::expected<std::string, std::string> {
        ++queries;
        return "/home/u/.local/state/halvoran";
    };
    Args handoff{"desktop-service", "handoff", "--json"};
    ASSERT_TRUE(attach_state_directory(handoff, query));
    EXPECT_EQ(handoff, (Args{"desktop-service", "handoff", "--json", "--state",
                             "/home/u/.local/state/halvoran"}));
    EXPECT_EQ(queries, 1);

    // Near misses, such as the hand-off without --json, must not match. The loop copies each list
    // because the call may edit it.
    for (Args other : {Args{"connect", "--json"}, Args{"desktop-service", "handoff"},
                       Args{"status", "--local", "--json"}}) {
        Args before = other;
        ASSERT_TRUE(attach_state_directory(other, query));
        EXPECT_EQ(other, before);
    }
    EXPECT_EQ(queries, 1) << "the query runs only for the hand-off";

    // The query's error is passed on unchanged, and the list keeps its three entries.
    Args failing{"desktop-service", "handoff", "--json"};
    auto result = attach_state_directory(failing, [] {
        return std::expected<std::string, std::string>(std::unexpected("no state"));
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no state");
    EXPECT_EQ(failing.size(), 3u);
}

}  // namespace

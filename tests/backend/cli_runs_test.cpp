// The web UI's runs of the command-line program end to end, against the stand-in: each case
// through the blocking entry and through the one that starts the run and answers when it ends
// (with the shell's event loop waiting for the child where it can).
#include "cli/cli_runs.h"

#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "event_loop_support.h"
#include "standin_support.h"

using namespace halvoran::cli;
using namespace standin_test;
using namespace std::chrono_literals;

namespace {

using Args = std::vector<std::string>;

// Selects which of the two entries a test case goes through.
enum class Entry { blocking, started };

// Each TEST_P below runs once per Entry value, and its body stays the same because run() hides the
// difference.
class CliRunForWebUi : public testing::TestWithParam<Entry> {
  protected:
    // Gives both entries the same blocking shape. The started one is turned into a wait on an
    // event loop, so callers get an outcome or an error text either way.
    std::expected<CliOutcome, std::string> run(const Args& args,
                                               std::optional<uint64_t> timeout_ms = std::nullopt,
                                               const fs::path& dir = standin_directory()) {
        if (GetParam() == Entry::blocking) return run_cli_for_web_ui(args, timeout_ms, dir);
        EventLoopScope loop;
        struct Answer {
            std::optional<std::expected<CliOutcome, std::string>> outcome;
            std::thread::id thread;
        };
        // Shared with the callback, which holds its own reference. If the wait below gives up and
        // run() returns, a late answer still writes into live memory.
        auto answer = std::make_shared<Answer>();
        start_cli_for_web_ui(args, timeout_ms, dir, [answer](auto outcome) {
            // The thread is noted before the outcome because the wait ends on the outcome. The
            // wake comes last, so that the loop finds the outcome when it checks its condition
            // again.
            answer->thread = std::this_thread::get_id();
            answer->outcome = std::move(outcome);
            EventLoopScope::wake();
        });
        // Ninety seconds is longer than the sixty-second sleep used by the hanging rule below, so
        // a run that is not killed in time still answers and fails on its own checks, not on "no
        // answer".
        if (!loop.run_until([&] { return answer->outcome.has_value(); }, std::chrono::seconds(90)))
            return std::unexpected(std::string("no answer"));
        answered_here_ = answer->thread == std::this_thread::get_id();
        return std::move(*answer->outcome);
    }
    // Whether the last started run was answered on the event loop's thread (this one).
    bool answered_here_ = false;
};

// The generator turns the parameter into a readable suffix, so a failing test names the entry it
// used.
INSTANTIATE_TEST_SUITE_P(Entries, CliRunForWebUi, testing::Values(Entry::blocking, Entry::started),
                         [](const testing::TestParamInfo<Entry>& info) {
                             return info.param == Entry::blocking ? "Blocking" : "Started";
                         });

// Wall-clock time, because it is compared with a time stamp and a deadline that belong to another
// process. A steady clock would only serve for durations.
int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The value the program received after the deadline flag.
int64_t not_after_value(const Json& entry) {
    const auto& args = entry["args"];
    // Stopping one short of the end keeps args[i + 1] valid when the flag is the last argument,
    // and the form i + 1 < size also copes with an empty list.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == DESKTOP_ACTION_NOT_AFTER_FLAG)
            return std::stoll(args[i + 1].get<std::string>());
    // A function returning a value cannot use ASSERT, so the failure is recorded and zero goes
    // back, which then misses the caller's lower bound as well.
    ADD_FAILURE() << "no deadline argument in " << args.dump();
    return 0;
}

// The deadline the program received is the timeout counted from the moment of the request: no
// earlier than the test asked, no later than the program started (its journal's time stamp).
void expect_not_after_between(const Json& entry, int64_t asked_at_ms, uint64_t timeout_ms) {
    // If the test asked at 1000, the timeout is 60000 and the program journalled its start at
    // 1040, any deadline from 61000 to 61040 passes. A timeout counted from a later moment than
    // the program's start would exceed the upper bound.
    const int64_t not_after = not_after_value(entry);
    const auto timeout = static_cast<int64_t>(timeout_ms);
    EXPECT_GE(not_after, asked_at_ms + timeout) << entry.dump();
    EXPECT_LE(not_after, entry["ts_unix_ms"].get<int64_t>() + timeout) << entry.dump();
}

TEST_P(CliRunForWebUi, AnswersCodeAndBothStreamsOfAManagedRun) {
    StandinState state;
    state.rule({{"args", {"doctor"}}, {"stderr", "checking…\n"}});

    auto outcome = run({"doctor", "--json"});
    ASSERT_TRUE(outcome) << outcome.error();
    // Started, a run without a deadline costs no thread: the event loop waited for it.
    if (GetParam() == Entry::started) {
        EXPECT_TRUE(answered_here_);
    }
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(Json::parse(outcome->stdout_text)["schema"], "halvoran.cli.doctor/v1");
    EXPECT_EQ(outcome->stderr_text, "checking…\n");
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"], Json::array({"doctor", "--json"}));
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
    // With the null device as its input, the program reads end of file at once and cannot wait for
    // the shell's own input.
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
}

TEST_P(CliRunForWebUi, NonZeroExitIsLoggedExceptForThePeriodicQueries) {
    StandinState state;
    // An empty argument list matches every command, so all the cases below exit with code 1.
    state.scenario({{"rules", Json::array({Json{{"args", Json::array()}, {"exit_code", 1}}})}});
    struct Case {
        Args args;
        bool logged;
    };
    // Being quiet depends on the whole argument list and not on the first word: `exit --json` is
    // not logged, but `exit --cancel --json` is.
    const Case cases[] = {
        {{"status", "--json"}, false}, {{"status", "--local", "--json"}, false},
        {{"exit", "--json"}, false},   {{"exit", "--cancel", "--json"}, true},
        {{"routing", "--json"}, true},
    };
    for (const auto& c : cases) {
        // A fresh cursor per case keeps an earlier case's event out of this count.
        LogCursor log;
        auto outcome = run(c.args);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->code, 1) << text_of(c.args);
        auto failed = log.events("cli_failed");
        ASSERT_EQ(failed.size(), c.logged ? 1u : 0u) << text_of(c.args);
        if (c.logged) {
            auto message = failed[0]["message"].get<std::string>();
            EXPECT_EQ(failed[0]["level"], "warn");
            // Compared up to elapsed_ms= only, since the time varies. The command field holds just
            // the first argument, so `exit --cancel --json` is logged as command=exit.
            EXPECT_TRUE(
                message.starts_with(fmt::format("command={} exit_code=1 elapsed_ms=", c.args[0])))
                << message;
        }
    }
}

TEST_P(CliRunForWebUi, RefusalsComeBeforeTheProgramIsLookedFor) {
    StandinState state;
    // The directory holds no program. A refusal that came after the lookup would therefore show
    // the "sidecar not found" text instead of its own.
    TempDir empty;
    struct Case {
        Args args;
        std::optional<uint64_t> timeout;
        std::string error;
    };
    // The first case has the flags of an allowed query in another order, which shows that order
    // matters. The disconnect timeouts 0 and 600001 fall below and above the accepted range. The
    // last case passes the argument checks and so reaches the lookup.
    const Case cases[] = {
        {{"status", "--json", "--local"},
         std::nullopt,
         "renderer is not allowed to run `status --json --local`"},
        {{"connect", "--json"}, 60000, "a Desktop action deadline is valid only for Disconnect"},
        {{"disconnect", "--json"},
         0,
         "the Desktop disconnect deadline is outside its safety bound"},
        {{"disconnect", "--json"},
         600001,
         "the Desktop disconnect deadline is outside its safety bound"},
        {{"connect", "--json"},
         std::nullopt,
         "sidecar not found at " + (empty.path() / "halvoran").string()},
    };
    for (const auto& c : cases) {
        LogCursor log;
        auto outcome = run(c.args, c.timeout, empty.path());
        ASSERT_FALSE(outcome) << text_of(c.args);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_TRUE(log.lines().empty()) << text_of(c.args);
    }
    EXPECT_TRUE(state.journal().empty());
}

TEST_P(CliRunForWebUi, DisconnectPastItsDeadlineIsKilledWithItsGrandchild) {
    // Once the program is killed its grandchild is orphaned. As subreaper the test process
    // inherits it and can collect its exit status below.
    Subreaper subreaper;
    StandinState state;
    state.rule({{"args", {"disconnect"}}, {"sleep_ms", 60000}, {"grandchild", true}});

    LogCursor log;
    const uint64_t timeout_ms = HUNG_RUN_DEADLINE.count();
    int64_t asked_at = wall_ms();
    auto started = std::chrono::steady_clock::now();
    auto outcome = run({"disconnect", "--json"}, timeout_ms);
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), DISCONNECT_EXPIRED_TEXT);
    EXPECT_GE(elapsed, HUNG_RUN_DEADLINE);
    // Well under the grandchild's sleep, so the run cannot have waited for either process to
    // finish by itself.
    EXPECT_LT(elapsed, GRANDCHILD_SLEEP / 2);  // the program would sleep for a minute

    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u) << "the program had not started by its deadline";
    EXPECT_EQ(journal[0]["args"][0], "disconnect");
    EXPECT_EQ(journal[0]["args"][1], "--json");
    EXPECT_EQ(journal[0]["args"][2], DESKTOP_ACTION_NOT_AFTER_FLAG);
    expect_not_after_between(journal[0], asked_at, timeout_ms);

    // The shell must have collected its direct child by the time it answers. The grandchild is
    // left for the test to reap.
    EXPECT_TRUE(already_reaped(journal[0]["pid"].get<pid_t>()));
    // A quarter of its sleep is too short for the grandchild to end naturally, and the SIGKILL
    // status confirms it was killed.
    auto grandchild = reap_within(journal[0]["grandchild_pid"].get<pid_t>(), GRANDCHILD_SLEEP / 4);
    ASSERT_TRUE(grandchild) << "the grandchild outlived the deadline";
    EXPECT_TRUE(WIFSIGNALED(*grandchild) && WTERMSIG(*grandchild) == SIGKILL);

    // An expired deadline is reported by this one event and does not count as a failed command
    // too.
    auto expired = log.events("cli_action_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]["level"], "warn");
    EXPECT_EQ(expired[0]["message"], fmt::format("command=disconnect deadline_ms={}", timeout_ms));
    EXPECT_TRUE(log.events("cli_failed").empty());
}

TEST_P(CliRunForWebUi, DisconnectEndingBeforeItsDeadlineAnswersWithItsCode) {
    StandinState state;
    // A non-zero code within the deadline is still an outcome, not an error.
    state.rule({{"args", {"disconnect"}}, {"exit_code", 3}});

    int64_t asked_at = wall_ms();
    auto outcome = run({"disconnect", "--json"}, 60000);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 3);
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    // Four arguments: the two requested, the deadline flag and its value.
    EXPECT_EQ(journal[0]["args"].size(), 4u);
    expect_not_after_between(journal[0], asked_at, 60000);
}

TEST_P(CliRunForWebUi, HandoffGetsTheStateDirectoryFromAFreshQuery) {
    StandinState state;
    auto outcome = run({"desktop-service", "handoff", "--json"});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);

    // The order matters: the status query runs first, and the directory it reports is appended to
    // the handoff as the value of --state. The caller supplies neither.
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["args"], Json::array({"status", "--local", "--json"}));
    EXPECT_EQ(journal[1]["args"], Json::array({"desktop-service", "handoff", "--json", "--state",
                                               state.path().string()}));
}

TEST_P(CliRunForWebUi, HandoffIsNotRunWhenTheStateQueryFails) {
    StandinState state;
    // The envelope is valid JSON, but its path is relative, so it is refused and the handoff never
    // starts.
    state.rule(
        {{"args", {"status", "--local"}}, {"stdout", "{\"data\":{\"state_dir\":\"relative\"}}"}});

    auto outcome = run({"desktop-service", "handoff", "--json"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the CLI did not report a usable state directory");
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"][0], "status");
}

TEST_P(CliRunForWebUi, OutputIsDecodedLossily) {
    StandinState state;
    state.scenario({{"rules", Json::array({Json{{"args", {"doctor"}}, {"invalid_utf8", true}},
                                           Json{{"args", {"routing"}}, {"stdout", ""}}})}});

    auto broken = run({"doctor", "--json"});
    ASSERT_TRUE(broken) << broken.error();
    // Each undecodable piece becomes a replacement character while the readable text around it
    // survives. Stdout is compared by its beginning only, stderr in full.
    const std::string decoded = "bad bytes: \uFFFD\uFFFD\uFFFD( end\n";
    EXPECT_TRUE(broken->stdout_text.starts_with(decoded)) << broken->stdout_text;
    EXPECT_EQ(broken->stderr_text, decoded);

    // Empty output is a normal result with empty strings, not an error.
    auto empty = run({"routing", "--json"});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->code, 0);
    EXPECT_EQ(empty->stdout_text, "");
    EXPECT_EQ(empty->stderr_text, "");
}

TEST_P(CliRunForWebUi, ProgramThatCannotStartIsLoggedUnlessQuiet) {
    TempDir dir;
    auto sidecar = dir.path() / "halvoran";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is run. Without execute permission it passes the lookup and fails only when it is started.
    std::ofstream(sidecar) << "not a program";
    ::chmod(sidecar.c_str(), 0644);

    LogCursor log;
    auto connect = run({"connect", "--json"}, std::nullopt, dir.path());
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error(), "Permission denied");
    auto status = run({"status", "--json"}, std::nullopt, dir.path());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Permission denied");

    auto failed = log.events("cli_spawn_failed");
    // Two starts failed but one event is expected: connect is logged, while the periodic status
    // query stays quiet.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["message"], "command=connect error=Permission denied");
}

}  // namespace

// The child-process layer against real children (the stand-in program, which writes down what
// it received).
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "standin_support.h"

using namespace halvoran::platform;
using namespace standin_test;
using namespace std::chrono_literals;

namespace {

ChildSpec standin_spec(const StandinState& state, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = standin_program();
    spec.args = std::move(args);
    // Through the child's environment only: the test's own stays as it is.
    spec.env_overrides = {{"HALVORAN_STANDIN_STATE", state.path().string()}};
    return spec;
}

TEST(ChildProcess, ArgumentsEnvironmentAndStreamsReachTheChildAsGiven) {
    StandinState state;
    ::unsetenv("HALVORAN_STANDIN_STATE");  // only the override may carry it
    auto spec = standin_spec(state, {"status", "", "two words", "quote\"d 'x'", "ünï", "$HOME"});
    spec.env_overrides.emplace_back("HALVORAN_MANAGED_BY", "desktop-app");

    auto run = run_child(spec);
    ASSERT_TRUE(run) << run.error().message;
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"],
              Json::array({"status", "", "two words", "quote\"d 'x'", "ünï", "$HOME"}));
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
    EXPECT_EQ(journal[0]["open_fds"], Json::array()) << "a descriptor leaked into the child";
    EXPECT_EQ(journal[0]["pgid"], journal[0]["pid"]) << "the child leads its own process group";
    EXPECT_EQ(std::getenv("HALVORAN_MANAGED_BY"), nullptr);
    EXPECT_EQ(std::getenv("HALVORAN_STANDIN_STATE"), nullptr);
}

TEST(ChildProcess, FedInputArrivesWholeAndIsClosed) {
    StandinState state;
    auto spec = standin_spec(state, {"feedback", "--stdin", "--json"});
    spec.input = std::string("first line\n\0second", 18);

    // A child that never sees the end of its input would wait forever; fail instead.
    ChildRunOptions options;
    options.deadline = std::chrono::steady_clock::now() + 60s;
    auto run = run_child(spec, options);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["stdin_kind"], "pipe");
    EXPECT_EQ(journal[0]["stdin"], std::string("first line\n\0second", 18));
}

TEST(ChildProcess, ExitCodeOrNoneWhenASignalEndedTheChild) {
    StandinState state;
    state.scenario({{"rules", Json::array({Json{{"args", {"doctor"}}, {"exit_code", 7}},
                                           Json{{"args", {"routing"}}, {"signal", SIGKILL}}})}});

    auto coded = run_child(standin_spec(state, {"doctor", "--json"}));
    ASSERT_TRUE(coded) << coded.error().message;
    EXPECT_EQ(coded->exit.code, 7);
    EXPECT_FALSE(coded->exit.signal);

    auto killed = run_child(standin_spec(state, {"routing", "--json"}));
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_FALSE(killed->exit.code);
    EXPECT_EQ(killed->exit.signal, SIGKILL);
    EXPECT_NE(killed->stdout_bytes.find("halvoran.cli.routing/v1"), std::string::npos)
        << "output written before the signal is kept";
}

TEST(ChildProcess, LargeOutputOnBothStreamsAtOnceDoesNotStall) {
    StandinState state;
    constexpr size_t NOISE = 3 * 1024 * 1024;  // far beyond any pipe buffer
    state.rule({{"args", {"status"}}, {"large_output_bytes", NOISE}});

    auto started = std::chrono::steady_clock::now();
    ChildRunOptions options;
    options.deadline = started + 60s;  // a stall fails the test instead of hanging it
    auto run = run_child(standin_spec(state, {"status", "--json"}), options);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    EXPECT_EQ(run->stderr_bytes.size(), NOISE);
    ASSERT_GT(run->stdout_bytes.size(), NOISE);
    EXPECT_EQ(run->stdout_bytes.substr(0, NOISE), run->stderr_bytes);
    EXPECT_NE(run->stdout_bytes.find("\"state_dir\"", NOISE), std::string::npos);
}

TEST(ChildProcess, StartFailuresAreReportedAsSuch) {
    TempDir dir;
    auto not_executable = dir.path() / "halvoran";
    std::ofstream(not_executable) << "plain text";
    struct Case {
        std::string program;
        std::string expected;
    };
    const Case cases[] = {
        {"relative/halvoran", "the program path is not absolute: relative/halvoran"},
        {(dir.path() / "missing").string(), "No such file or directory"},
        {not_executable.string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        ChildSpec spec;
        spec.program = c.program;
        auto run = run_child(spec);
        ASSERT_FALSE(run) << c.program;
        EXPECT_EQ(run.error().kind, ChildFailure::start) << c.program;
        EXPECT_EQ(run.error().message, c.expected) << c.program;
    }
}

TEST(ChildProcess, DeadlineKillsTheWholeProcessGroup) {
    Subreaper subreaper;
    StandinState state;
    state.rule({{"args", {"disconnect"}}, {"sleep_ms", 60000}, {"grandchild", true}});

    auto started = std::chrono::steady_clock::now();
    ChildRunOptions options;
    options.deadline = started + HUNG_RUN_DEADLINE;
    auto run = run_child(standin_spec(state, {"disconnect", "--json"}), options);
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ChildFailure::deadline);
    EXPECT_GE(elapsed, HUNG_RUN_DEADLINE);
    EXPECT_LT(elapsed, GRANDCHILD_SLEEP / 2) << "the run waited for the child to end by itself";
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u) << "the child had not started by its deadline";
    pid_t child = journal[0]["pid"];
    pid_t grandchild = journal[0]["grandchild_pid"];
    EXPECT_TRUE(already_reaped(child));
    // The grandchild sleeps for a minute; only the group kill ends it this soon.
    auto status = reap_within(grandchild, GRANDCHILD_SLEEP / 4);
    ASSERT_TRUE(status) << "the grandchild outlived the deadline";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ChildProcess, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
    Subreaper subreaper;
    StandinState state;
    state.rule({{"args", {"status"}}, {"grandchild", true}});

    auto started = std::chrono::steady_clock::now();
    auto run = run_child(standin_spec(state, {"status", "--json"}));
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    EXPECT_NE(run->stdout_bytes.find("\"state_dir\""), std::string::npos);
    EXPECT_LT(elapsed, 30s) << "waited for the grandchild's copy of the pipes";
    pid_t grandchild = state.journal().at(0)["grandchild_pid"];
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(reap_within(grandchild, 10s));
}

TEST(ChildProcess, ChildThatStopsReadingInputDoesNotHurtTheCaller) {
    StandinState state;
    state.rule({{"args", {"feedback"}}, {"skip_stdin", true}, {"sleep_ms", 200}});
    auto spec = standin_spec(state, {"feedback", "--stdin", "--json"});
    spec.input = std::string(1024 * 1024, 'x');  // more than the pipe takes without a reader

    auto run = run_child(spec);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ChildFailure::input);
    EXPECT_EQ(run.error().message, "Broken pipe");
    pid_t child = state.journal().at(0)["pid"];
    EXPECT_TRUE(already_reaped(child)) << "the child was left as a zombie";
}

TEST(ChildProcess, DetachedChildRunsInItsOwnSessionAndIsReaped) {
    StandinState state;
    auto pid = spawn_detached(standin_spec(state, {"status", "--json"}));
    ASSERT_TRUE(pid) << pid.error();

    auto until = std::chrono::steady_clock::now() + 10s;
    while (!process_gone(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*pid))) << "still running or left a zombie";
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["pid"], *pid);
    EXPECT_EQ(journal[0]["pgid"], *pid);
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
    EXPECT_NE(::getsid(0), static_cast<pid_t>(*pid));
}

}  // namespace

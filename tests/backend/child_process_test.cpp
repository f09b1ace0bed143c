// The child-process layer against real children (the stand-in program, which writes down what
// it received). The runs without input or deadline are checked both as run_child waits for them
// on the calling thread and as start_child_run leaves them to the event loop.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "event_loop_support.h"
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

enum class Waiting { on_the_calling_thread, by_the_event_loop };

using RunResult = std::expected<ChildOutput, ChildError>;

// start_child_run with the shell's event loop installed and run here until the answer came.
// The answer must come on this thread, the loop's: the event loop waited for the child.
RunResult run_watched(const ChildSpec& spec, std::chrono::milliseconds limit) {
    EventLoopScope loop;
    struct Answer {
        std::optional<RunResult> result;
        std::thread::id thread;
    };
    // Shared with the callback, so an answer that comes after the time limit still writes to live
    // memory and not to a finished stack frame.
    auto answer = std::make_shared<Answer>();
    start_child_run(spec, {}, [answer](RunResult result) {
        // Stored before the result, because the result is what the wait below looks at.
        answer->thread = std::this_thread::get_id();
        answer->result = std::move(result);
        EventLoopScope::wake();
    });
    if (!loop.run_until([&] { return answer->result.has_value(); }, limit)) {
        ADD_FAILURE() << "no answer within " << limit.count() << " ms";
        // An error of the test's own making: the caller gets a failed run to report and never
        // touches an empty result.
        return std::unexpected(ChildError{ChildFailure::wait, "no answer"});
    }
    EXPECT_EQ(answer->thread, std::this_thread::get_id()) << "answered off the event loop";
    return std::move(*answer->result);
}

// Runs without input or deadline, waited for either way; `limit` fails a stalled run instead of
// hanging the test.
class ChildRun : public testing::TestWithParam<Waiting> {
  protected:
    // The limit means two things. With the event loop it only bounds how long the test waits (60 s
    // when none is given) and the run itself gets no deadline, since a deadline would move the
    // wait off the loop. On the calling thread it becomes the run's own deadline, and without one
    // run_child waits as long as the child lives.
    RunResult run(const ChildSpec& spec, std::optional<std::chrono::milliseconds> limit = {}) {
        if (GetParam() == Waiting::by_the_event_loop) return run_watched(spec, limit.value_or(60s));
        ChildRunOptions options;
        if (limit) options.deadline = std::chrono::steady_clock::now() + *limit;
        return run_child(spec, options);
    }
};

// The last argument names the variants, as in
// "Waiting/ChildRun.StartFailuresAreReportedAsSuch/ByTheEventLoop"; without it they would be
// numbered 0 and 1. GoogleTest takes no spaces or punctuation in these names.
INSTANTIATE_TEST_SUITE_P(Waiting, ChildRun,
                         testing::Values(Waiting::on_the_calling_thread,
                                         Waiting::by_the_event_loop),
                         [](const testing::TestParamInfo<Waiting>& info) {
                             return info.param == Waiting::by_the_event_loop ? "ByTheEventLoop"
                                                                             : "OnTheCallingThread";
                         });

TEST_P(ChildRun, ArgumentsEnvironmentAndStreamsReachTheChildAsGiven) {
    StandinState state;
    ::unsetenv("HALVORAN_STANDIN_STATE");  // only the override may carry it
    // Each argument breaks under a different mistake: the empty one vanishes and the spaced one
    // splits if the list is joined into a command line, the quotes and $HOME change if a shell
    // reads them, and "ünï" suffers from a change of encoding.
    auto spec = standin_spec(state, {"status", "", "two words", "quote\"d 'x'", "ünï", "$HOME"});
    spec.env_overrides.emplace_back("HALVORAN_MANAGED_BY", "desktop-app");

    // Written with this-> because the new variable is already in scope in its own initialiser and
    // hides the member function of the same name.
    auto run = this->run(spec);
    ASSERT_TRUE(run) << run.error().message;
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["args"],
              Json::array({"status", "", "two words", "quote\"d 'x'", "ünï", "$HOME"}));
    EXPECT_EQ(journal[0]["managed_by"], "desktop-app");
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
    EXPECT_EQ(journal[0]["open_fds"], Json::array()) << "a descriptor leaked into the child";
    EXPECT_EQ(journal[0]["pgid"], journal[0]["pid"]) << "the child leads its own process group";
    // The overrides belong to the child alone; finding either name here would mean that the
    // caller's own environment had been changed.
    EXPECT_EQ(std::getenv("HALVORAN_MANAGED_BY"), nullptr);
    EXPECT_EQ(std::getenv("HALVORAN_STANDIN_STATE"), nullptr);
}

TEST(ChildProcess, FedInputArrivesWholeAndIsClosed) {
    StandinState state;
    auto spec = standin_spec(state, {"feedback", "--stdin", "--json"});
    // The length is given because the text holds a zero byte: 10 letters and spaces, the newline,
    // the zero and 6 more letters make 18. Without it the string would end after 11 bytes.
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

TEST_P(ChildRun, ExitCodeOrNoneWhenASignalEndedTheChild) {
    StandinState state;
    state.scenario({{"rules", Json::array({Json{{"args", {"doctor"}}, {"exit_code", 7}},
                                           Json{{"args", {"routing"}}, {"signal", SIGKILL}}})}});

    auto coded = run(standin_spec(state, {"doctor", "--json"}));
    ASSERT_TRUE(coded) << coded.error().message;
    EXPECT_EQ(coded->exit.code, 7);
    // Code and signal exclude each other: "doctor" ends with code 7 and no signal, "routing" below
    // with SIGKILL and no code.
    EXPECT_FALSE(coded->exit.signal);

    auto killed = run(standin_spec(state, {"routing", "--json"}));
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_FALSE(killed->exit.code);
    EXPECT_EQ(killed->exit.signal, SIGKILL);
    EXPECT_NE(killed->stdout_bytes.find("halvoran.cli.routing/v1"), std::string::npos)
        << "output written before the signal is kept";
}

TEST_P(ChildRun, LargeOutputOnBothStreamsAtOnceDoesNotStall) {
    StandinState state;
    // 3,145,728 bytes go to each stream. A parent that read one stream to its end before the other
    // would leave the child blocked on the full second pipe, and neither side would move again.
    constexpr size_t NOISE = 3 * 1024 * 1024;  // far beyond any pipe buffer
    state.rule({{"args", {"status"}}, {"large_output_bytes", NOISE}});

    // A stall fails the test instead of hanging it.
    auto run = this->run(standin_spec(state, {"status", "--json"}), 60s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    EXPECT_EQ(run->stderr_bytes.size(), NOISE);
    ASSERT_GT(run->stdout_bytes.size(), NOISE);
    EXPECT_EQ(run->stdout_bytes.substr(0, NOISE), run->stderr_bytes);
    EXPECT_NE(run->stdout_bytes.find("\"state_dir\"", NOISE), std::string::npos);
}

TEST_P(ChildRun, StartFailuresAreReportedAsSuch) {
    TempDir dir;
    auto not_executable = dir.path() / "halvoran";
    // The temporary stream closes at the end of this statement, and a file created this way has no
    // execute bit, which is what the third case relies on.
    std::ofstream(not_executable) << "plain text";
    struct Case {
        std::string program;
        std::string expected;
    };
    // The relative path is refused with the layer's own text, while the other two carry the
    // system's words for ENOENT and EACCES, so a failure to execute in the child has to travel
    // back to the parent as a start error and not as an exit code.
    const Case cases[] = {
        {"relative/halvoran", "the program path is not absolute: relative/halvoran"},
        {(dir.path() / "missing").string(), "No such file or directory"},
        {not_executable.string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        ChildSpec spec;
        spec.program = c.program;
        auto run = this->run(spec);
        ASSERT_FALSE(run) << c.program;
        EXPECT_EQ(run.error().kind, ChildFailure::start) << c.program;
        EXPECT_EQ(run.error().message, c.expected) << c.program;
    }
}

TEST(ChildProcess, DeadlineKillsTheWholeProcessGroup) {
    // Makes this process the new parent of orphaned descendants. Once the child is dead, the
    // grandchild can then be waited for here; otherwise it would pass to init and its status would
    // be lost.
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
    // The lower bound shows that the run was ended by its deadline and not by some earlier
    // failure.
    EXPECT_GE(elapsed, HUNG_RUN_DEADLINE);
    EXPECT_LT(elapsed, GRANDCHILD_SLEEP / 2) << "the run waited for the child to end by itself";
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u) << "the child had not started by its deadline";
    pid_t child = journal[0]["pid"];
    pid_t grandchild = journal[0]["grandchild_pid"];
    // run_child has to collect the child it killed before it returns, or a zombie would stay
    // behind.
    EXPECT_TRUE(already_reaped(child));
    // The grandchild sleeps for a minute; only the group kill ends it this soon.
    auto status = reap_within(grandchild, GRANDCHILD_SLEEP / 4);
    ASSERT_TRUE(status) << "the grandchild outlived the deadline";
    // The signal tells a group kill from a grandchild that simply finished.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_P(ChildRun, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
    Subreaper subreaper;
    StandinState state;
    // The grandchild inherits the output pipes and keeps them open after the child has exited, so
    // end-of-file does not come with the child's end. The run has to finish on the exit itself and
    // still return what the child had written.
    state.rule({{"args", {"status"}}, {"grandchild", true}});

    auto started = std::chrono::steady_clock::now();
    auto run = this->run(standin_spec(state, {"status", "--json"}));
    auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit.code, 0);
    EXPECT_NE(run->stdout_bytes.find("\"state_dir\""), std::string::npos);
    EXPECT_LT(elapsed, 30s) << "waited for the grandchild's copy of the pipes";
    // No deadline ended this run, so the test kills and collects the grandchild itself and does
    // not leave it sleeping.
    pid_t grandchild = state.journal().at(0)["grandchild_pid"];
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(reap_within(grandchild, 10s));
}

TEST(ChildProcess, ChildThatStopsReadingInputDoesNotHurtTheCaller) {
    StandinState state;
    // The child never reads and exits after 200 ms. Until then the write fills the pipe and
    // stalls; the exit closes the last reading end, and the write fails with EPIPE.
    state.rule({{"args", {"feedback"}}, {"skip_stdin", true}, {"sleep_ms", 200}});
    auto spec = standin_spec(state, {"feedback", "--stdin", "--json"});
    spec.input = std::string(1024 * 1024, 'x');  // more than the pipe takes without a reader

    auto run = run_child(spec);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ChildFailure::input);
    // Reaching this check at all matters too: an unhandled SIGPIPE would have ended the whole test
    // process.
    EXPECT_EQ(run.error().message, "Broken pipe");
    pid_t child = state.journal().at(0)["pid"];
    EXPECT_TRUE(already_reaped(child)) << "the child was left as a zombie";
}

// Runs that the event loop waits for are independent: a hung one holds up nothing, and each
// is answered once, when its own child ends.
TEST(StartedChildRun, HungRunLeavesOtherRunsAnsweringOnTheLoop) {
    StandinState state;
    state.rule({{"args", {"connect"}}, {"sleep_ms", 60000}});
    EventLoopScope loop;
    // Lists, not single slots, so that a second answer to the same run shows up as a size of 2.
    auto hung = std::make_shared<std::vector<RunResult>>();
    auto quick = std::make_shared<std::vector<RunResult>>();
    start_child_run(standin_spec(state, {"connect", "--json"}), {},
                    [hung](RunResult r) { hung->push_back(std::move(r)); });
    start_child_run(standin_spec(state, {"status", "--json"}), {},
                    [quick](RunResult r) { quick->push_back(std::move(r)); });

    ASSERT_TRUE(loop.run_until([&] { return !quick->empty(); }, 30s));
    ASSERT_TRUE(quick->front()) << quick->front().error().message;
    EXPECT_EQ(quick->front()->exit.code, 0);
    EXPECT_TRUE(hung->empty()) << "the hung run answered before its child ended";

    // Its journal entry is written before it sleeps.
    std::optional<pid_t> hung_pid;
    // The quick run may answer before the hung child has even started, so its pid is waited for. A
    // child leads its own process group, so the negated pid in the kill below addresses that whole
    // group.
    ASSERT_TRUE(loop.run_until(
        [&] {
            for (const auto& entry : state.journal())
                if (entry["args"][0] == "connect") hung_pid = entry["pid"].get<pid_t>();
            return hung_pid.has_value();
        },
        30s));
    ::kill(-*hung_pid, SIGKILL);
    ASSERT_TRUE(loop.run_until([&] { return !hung->empty(); }, 30s));
    ASSERT_TRUE(hung->front()) << hung->front().error().message;
    EXPECT_EQ(hung->front()->exit.signal, SIGKILL);
    EXPECT_TRUE(already_reaped(*hung_pid));
    // Nothing answers twice.
    loop.run_until([] { return false; }, 200ms);
    // The 200 ms above give a stray second callback time to arrive before the sizes are compared.
    EXPECT_EQ(hung->size(), 1u);
    EXPECT_EQ(quick->size(), 1u);
}

// What the loop cannot do for a run goes to a blocking thread, with the same result: input to
// feed, a deadline to keep, and a loop that has no child watch.
TEST(StartedChildRun, RunsTheLoopCannotWaitForAreWaitedForOnAThread) {
    Subreaper subreaper;
    StandinState state;
    state.scenario(
        {{"rules", Json::array({Json{
                       {"args", {"disconnect"}}, {"sleep_ms", 60000}, {"grandchild", true}}})}});

    struct Answer {
        std::optional<RunResult> result;
        std::thread::id thread;
    };
    // Starts a run and returns the slot that its callback fills. The slot is shared, so it
    // outlives whichever of the two lets go of it first.
    const auto start = [](ChildSpec spec, ChildRunOptions options) {
        auto answer = std::make_shared<Answer>();
        start_child_run(std::move(spec), options, [answer](RunResult r) {
            answer->thread = std::this_thread::get_id();
            answer->result = std::move(r);
            EventLoopScope::wake();
        });
        return answer;
    };
    EventLoopScope loop;

    auto fed = standin_spec(state, {"feedback", "--stdin", "--json"});
    fed.input = "some text";
    auto fed_answer = start(fed, {});
    ChildRunOptions with_deadline;
    with_deadline.deadline = std::chrono::steady_clock::now() + HUNG_RUN_DEADLINE;
    // Both runs are under way together: the fed one ends by itself, while this one sleeps for 60 s
    // unless its deadline stops it.
    auto killed_answer = start(standin_spec(state, {"disconnect", "--json"}), with_deadline);

    ASSERT_TRUE(loop.run_until([&] { return fed_answer->result && killed_answer->result; }, 60s));
    ASSERT_TRUE(*fed_answer->result) << fed_answer->result->error().message;
    EXPECT_EQ((*fed_answer->result)->exit.code, 0);
    ASSERT_FALSE(*killed_answer->result);
    EXPECT_EQ(killed_answer->result->error().kind, ChildFailure::deadline);
    // The opposite of run_watched's check: here the callback is expected on the waiting thread,
    // not on the one that runs the loop.
    for (const auto* answer : {fed_answer.get(), killed_answer.get()})
        EXPECT_NE(answer->thread, std::this_thread::get_id());
    // The two children write to the journal in no fixed order, so entries are recognised by their
    // content and not by position.
    for (const auto& entry : state.journal()) {
        if (entry["args"][0] == "feedback") {
            EXPECT_EQ(entry["stdin"], "some text");
        }
        if (entry.contains("grandchild_pid")) {
            EXPECT_TRUE(reap_within(entry["grandchild_pid"].get<pid_t>(), GRANDCHILD_SLEEP / 4))
                << "the deadline left the grandchild running";
        }
    }
}

// A loop without a child watch (the double runs posted closures at once).
class LoopWithoutChildWatch final : public EventLoop {
  public:
    // Runs the closure on the calling thread before returning, so nothing has to pump this loop.
    void post(Closure fn) override { fn(); }
    // True for whichever thread asks, as there is no loop thread to tell apart.
    bool is_main_thread() const override { return true; }
    void post_after(std::chrono::milliseconds, Closure fn) override { fn(); }
};

TEST(StartedChildRun, ALoopWithoutAChildWatchLeavesTheWaitToAThread) {
    StandinState state;
    state.rule({{"args", {"doctor"}}, {"exit_code", 4}, {"stderr", "warned\n"}});
    LoopWithoutChildWatch loop;
    install_event_loop(&loop);
    // The callback may run on another thread, so the result crosses over through a promise and the
    // test simply blocks on the future.
    std::promise<RunResult> answer;
    auto answered = answer.get_future();
    start_child_run(standin_spec(state, {"doctor", "--json"}), {},
                    [&answer](RunResult r) { answer.set_value(std::move(r)); });
    const bool ready = answered.wait_for(30s) == std::future_status::ready;
    // Taken out before the assertion, which returns from the test on failure; the installed
    // pointer would otherwise outlive the loop on this stack frame.
    install_event_loop(nullptr);
    ASSERT_TRUE(ready);
    auto run = answered.get();
    ASSERT_TRUE(run) << run.error().message;
    // A nonzero exit code still counts as a completed run: the expected holds a value, and the 4
    // is found in its exit field.
    EXPECT_EQ(run->exit.code, 4);
    EXPECT_EQ(run->stderr_bytes, "warned\n");
    EXPECT_NE(run->stdout_bytes.find("halvoran.cli.doctor/v1"), std::string::npos);
}

TEST(ChildProcess, DetachedChildRunsInItsOwnSessionAndIsReaped) {
    StandinState state;
    auto pid = spawn_detached(standin_spec(state, {"status", "--json"}));
    ASSERT_TRUE(pid) << pid.error();

    auto until = std::chrono::steady_clock::now() + 10s;
    // Only a pid comes back from spawn_detached, with no handle to wait on, so the test polls
    // every 10 ms for up to 10 s until the process has disappeared.
    while (!process_gone(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*pid))) << "still running or left a zombie";
    auto journal = state.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["pid"], *pid);
    // A session leader also leads its process group, so the group id must equal the pid.
    EXPECT_EQ(journal[0]["pgid"], *pid);
    EXPECT_EQ(journal[0]["stdin_kind"], "null-device");
    EXPECT_NE(::getsid(0), static_cast<pid_t>(*pid));
}

}  // namespace

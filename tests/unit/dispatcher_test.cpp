/*
 * Checks the path of a page's command: dispatch looks the name up in the command table, checks the
 * arguments, runs the attached body and answers through the call's responder. Unknown names return
 * false and get no answer; a known command returns true and is answered once, also when its
 * arguments, its body or its missing body make that a rejection. Synchronous bodies run inside
 * dispatch, asynchronous ones on the task pool or on blocking threads, and starting bodies may
 * answer later from another thread. The tests record answers in a responder and hold bodies back
 * with futures to make the order visible. The file also checks the runtime's two kinds of
 * background work.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.h"

using namespace halvoran::shell;
using namespace halvoran::core;
using halvoran::platform::CommandCall;
using nlohmann::json;

namespace {

// Answers are counted so that a second answer, which the bridge would ignore, still shows up.
class RecordingResponder : public halvoran::platform::Responder {
  public:
    // A rejection leaves the value null and fills the error; a resolution leaves the error empty.
    struct Outcome {
        bool resolved = false;
        nlohmann::ordered_json value;
        std::string error;
    };

    void resolve(const nlohmann::ordered_json& value) override { settle({true, value, {}}); }
    void reject(const std::string& message) override { settle({false, nullptr, message}); }

    // Waits for the first answer; fails the test instead of hanging when none comes.
    Outcome wait() {
        // Five seconds is also what tells a stuck command from a slow one in the tests that hold
        // other bodies for longer.
        if (future_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the call was never answered";
            return {false, nullptr, "<no answer>"};
        }
        // get() uses the future up, so wait() may be called once per responder; tests that need
        // more keep the outcome.
        return future_.get();
    }
    int answers() const { return answers_.load(); }

  private:
    void settle(Outcome outcome) {
        // The old count decides, so just the first answer reaches the promise; setting it twice
        // would throw. Counting comes before setting, so whoever returns from wait() already sees
        // at least one answer.
        if (answers_.fetch_add(1) == 0) promise_.set_value(std::move(outcome));
    }

    std::atomic<int> answers_{0};
    std::promise<Outcome> promise_;
    // Must stay declared after the promise: members are initialised in declaration order, and this
    // one is taken from the promise.
    std::future<Outcome> future_ = promise_.get_future();
};

// The responder is shared with the call, so a test can still read its count after the dispatcher
// has let go of it.
struct Call {
    CommandCall call;
    std::shared_ptr<RecordingResponder> responder;
};

Call make_call(std::string name, json args, std::string window = "main") {
    auto responder = std::make_shared<RecordingResponder>();
    return {CommandCall{std::move(name), std::move(args), std::move(window), responder}, responder};
}

// A dispatcher whose every command has a body that counts its runs and echoes its input.
struct CountingDispatcher {
    Dispatcher dispatcher;
    // Atomic because the bodies of asynchronous commands run on other threads.
    std::atomic<int> runs{0};

    CountingDispatcher() {
        for (const auto& spec : command_table()) {
            // The body captures this, so the object must not be copied or moved once constructed.
            dispatcher.set_body(spec.name, [this](const CommandInput& input) -> CommandResult {
                ++runs;
                return nlohmann::ordered_json{{"command", input.name}};
            });
        }
    }
};

}  // namespace

// get_tunnel_at_boot is asynchronous here: on Linux it runs the command-line program, which the
// event loop must never wait for.
TEST(Dispatcher, TableHoldsNineteenSyncAndFourteenAsyncCommands) {
    std::set<std::string_view> names;
    int sync = 0;
    int async = 0;
    for (const auto& spec : command_table()) {
        names.insert(spec.name);
        (spec.mode == CommandMode::sync ? sync : async)++;
        // Compares addresses: the lookup must return the table's own entry, and a second entry
        // with the same name would fail here.
        EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    }
    // The set drops duplicates, so 33 = 19 + 14 also proves that the names differ.
    EXPECT_EQ(names.size(), 33u);
    EXPECT_EQ(sync, 19);
    EXPECT_EQ(async, 14);
    EXPECT_EQ(find_command("get_tunnel_at_boot")->mode, CommandMode::async);
}

TEST(Dispatcher, NamesMatchOnlyWholeAndExact) {
    CountingDispatcher d;
    // Case, white space and length all count. "run_cl" is one character shorter than the 7 of
    // run_cli, and the name with the trailing underscore is 32 long, one more than the longest
    // command.
    const char* not_ours[] = {
        "run_cli ",
        " run_cli",
        "RUN_CLI",
        "Run_cli",
        "run_cl",
        "exit",
        "",
        "run_cli\n",
        "desktop_update_handoff_complete_",
        "plugin:event|listen",
    };
    for (const char* name : not_ours) {
        auto c = make_call(name, json::object());
        EXPECT_FALSE(d.dispatcher.dispatch(c.call)) << '"' << name << '"';
        EXPECT_EQ(c.responder->answers(), 0) << name;  // the bridge answers these itself
    }
    // The two ends of the length window are real commands.
    for (const char* name : {"run_cli", "desktop_update_handoff_complete"}) {
        // Both get valid arguments, because malformed ones would also make dispatch return true
        // and only the answer would differ.
        auto c = make_call(name, name == std::string("run_cli") ? json{{"args", json::array()}}
                                                                : json{{"outcome", "done"}});
        EXPECT_TRUE(d.dispatcher.dispatch(c.call)) << name;
        EXPECT_TRUE(c.responder->wait().resolved) << name;
    }
    // Two runs in all: none of the near misses above reached a body.
    EXPECT_EQ(d.runs.load(), 2);
}

TEST(Dispatcher, MalformedArgumentsRejectBeforeAnyBodyRuns) {
    struct Case {
        const char* command;
        json args;
        const char* mentions;  // the key the rejection must name
    };
    // A valid channel, used where another argument is the wrong one.
    const json channel = {{"__halvoranChannel", 4}};
    // Covers absent keys, null for required keys, wrong kinds and arguments that are no object.
    // Where several are wrong the first in the command's own order is named: a numeric version is
    // reported although restoreTunnel is missing too.
    const Case cases[] = {
        {"run_cli", json::object(), "args"},
        {"run_cli", {{"args", "status --json"}}, "args"},
        {"run_cli", {{"args", json::array({"status", 1})}}, "args"},
        {"run_cli", {{"args", nullptr}}, "args"},
        {"run_cli", {{"args", json::array()}, {"timeoutMs", -1}}, "timeoutMs"},
        {"run_cli", {{"args", json::array()}, {"timeoutMs", 1.5}}, "timeoutMs"},
        {"run_cli", {{"args", json::array()}, {"timeoutMs", "100"}}, "timeoutMs"},
        {"run_cli", {{"Args", json::array()}}, "args"},  // keys are case-sensitive
        {"submit_feedback", {{"content", "hi"}}, "diagnosticReportId"},
        {"set_tray_state", {{"state", 2}}, "state"},
        {"close_main_window", {{"acknowledgeNotice", "true"}}, "acknowledgeNotice"},
        {"set_tunnel_at_boot", {{"force", true}}, "enabled"},
        {"set_tunnel_at_boot", {{"enabled", true}, {"force", 0}}, "force"},
        {"record_renderer_milestone", {{"milestone", "first_paint"}}, "elapsedMs"},
        {"record_renderer_error", {{"message", "boom"}, {"kind", false}}, "kind"},
        {"set_language_preference", {{"preference", "en"}}, "systemLocale"},
        {"open_captive_portal_window", {{"url", "http://a/"}, {"focus", nullptr}}, "focus"},
        {"desktop_update_install", {{"version", "1"}, {"restoreTunnel", true}}, "onProgress"},
        {"desktop_update_install",
         {{"version", "1"}, {"restoreTunnel", true}, {"onProgress", 4}},
         "onProgress"},
        {"desktop_update_install",
         {{"version", "1"}, {"restoreTunnel", true}, {"onProgress", {{"__halvoranChannel", 0}}}},
         "onProgress"},
        {"desktop_update_install", {{"version", 1}, {"onProgress", channel}}, "version"},
        {"desktop_update_handoff_complete", json::array({"done"}), "outcome"},
    };
    CountingDispatcher d;
    for (const auto& c : cases) {
        auto call = make_call(c.command, c.args);
        // True although the arguments are bad: the name is known, so the dispatcher owns the
        // answer and gives it as a rejection.
        ASSERT_TRUE(d.dispatcher.dispatch(call.call)) << c.command;
        const auto outcome = call.responder->wait();
        EXPECT_FALSE(outcome.resolved) << c.command << ' ' << c.args.dump();
        EXPECT_NE(outcome.error.find(fmt::format("`{}`", c.mentions)), std::string::npos)
            << c.command << ": " << outcome.error;
        EXPECT_NE(outcome.error.find(c.command), std::string::npos) << outcome.error;
    }
    // Every command has a counting body here, so zero shows that the check came first each time.
    EXPECT_EQ(d.runs.load(), 0);
}

TEST(Dispatcher, BodiesGetTheCheckedArgumentsAndTheCallingWindow) {
    Dispatcher dispatcher;
    std::mutex mutex;
    std::vector<std::pair<std::optional<uint64_t>, std::vector<std::string>>> seen;
    dispatcher.set_body("run_cli", [&](const CommandInput& input) -> CommandResult {
        // run_cli may run on a pool thread, so the record is guarded; the test reads it after all
        // three answers have arrived.
        std::lock_guard lock(mutex);
        // The list can be dereferenced without a check: `args` is required, and a call without it
        // never gets this far.
        seen.emplace_back(input.args.get<uint64_t>("timeoutMs"),
                          *input.args.get<std::vector<std::string>>("args"));
        return CliRunResult{0, "out", ""}.to_value();
    });
    std::string window;
    dispatcher.set_body("open_worker_guide", [&](const CommandInput& input) -> CommandResult {
        window = input.window_label;
        return nullptr;
    });

    // No timeout, a null timeout and a given one with an unknown key beside it. The first two must
    // look the same to the body.
    const json calls[] = {
        {{"args", json::array({"status", "--json"})}},
        {{"args", json::array({"status", "--json"})}, {"timeoutMs", nullptr}},
        {{"args", json::array({"disconnect"})}, {"timeoutMs", 1500}, {"extra", {1, 2}}},
    };
    for (const auto& args : calls) {
        auto c = make_call("run_cli", args);
        ASSERT_TRUE(dispatcher.dispatch(c.call));
        const auto outcome = c.responder->wait();
        ASSERT_TRUE(outcome.resolved) << outcome.error;
        // Compared as text, which also fixes the order of the keys.
        EXPECT_EQ(dump_record(outcome.value), R"({"code":0,"stdout":"out","stderr":""})");
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, std::nullopt);
    EXPECT_EQ(seen[1].first, std::nullopt);
    EXPECT_EQ(seen[2].first, 1500u);
    EXPECT_EQ(seen[2].second, std::vector<std::string>{"disconnect"});

    auto guide = make_call("open_worker_guide", json::object(), "main");
    ASSERT_TRUE(dispatcher.dispatch(guide.call));
    EXPECT_TRUE(guide.responder->wait().resolved);
    EXPECT_EQ(window, "main");
}

TEST(Dispatcher, SyncBodiesRunInlineAndAsyncBodiesOnTheTaskPool) {
    Dispatcher dispatcher;
    // Set by one thread and read by another, hence atomic.
    std::atomic<std::thread::id> sync_thread;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::thread::id> async_thread;

    dispatcher.set_body("renderer_heartbeat", [&](const CommandInput&) -> CommandResult {
        sync_thread = std::this_thread::get_id();
        return nullptr;
    });
    // An asynchronous command: had it run inline, dispatch would return only after the bounded
    // hold, with one answer already counted instead of none.
    dispatcher.set_body("get_shell_diagnostics", [&](const CommandInput&) -> CommandResult {
        async_thread = std::this_thread::get_id();
        // Holds the task until dispatch has returned; bounded, so running inline fails, not hangs.
        released.wait_for(std::chrono::seconds(2));
        return ShellDiagnostics{"2.50", "", 0, 0, false, 3}.to_value();
    });

    auto sync_call = make_call("renderer_heartbeat", json::object());
    ASSERT_TRUE(dispatcher.dispatch(sync_call.call));
    EXPECT_EQ(sync_call.responder->answers(), 1);  // answered before dispatch returned
    EXPECT_EQ(sync_thread.load(), std::this_thread::get_id());

    auto async_call = make_call("get_shell_diagnostics", json::object());
    ASSERT_TRUE(dispatcher.dispatch(async_call.call));
    EXPECT_EQ(async_call.responder->answers(), 0);  // dispatch did not wait for the body
    // Must come after the check for zero answers; released earlier, the body could have answered
    // by then.
    release.set_value();
    const auto outcome = async_call.responder->wait();
    ASSERT_TRUE(outcome.resolved) << outcome.error;
    EXPECT_EQ(outcome.value["heartbeat_age_seconds"], 3);
    EXPECT_NE(async_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(async_call.responder->answers(), 1);
}

// No body, and a body that throws, both become a rejection with a fixed text. The exception's own
// message does not reach the page.
TEST(Dispatcher, MissingBodiesAndFailingBodiesStillAnswerOnce) {
    Dispatcher dispatcher;
    dispatcher.set_body("remove_desktop_app", [](const CommandInput&) -> CommandResult {
        throw std::runtime_error("broken");
    });
    dispatcher.set_body("desktop_update_check", [](const CommandInput&) -> CommandResult {
        throw std::runtime_error("broken");
    });

    // dispatch still returns true: a command of the table without a body is known, just not
    // available.
    auto missing = make_call("get_launch_at_login", json::object());
    ASSERT_TRUE(dispatcher.dispatch(missing.call));
    EXPECT_EQ(missing.responder->wait().error, no_body_text("get_launch_at_login"));

    for (const char* name : {"remove_desktop_app", "desktop_update_check"}) {
        auto c = make_call(name, json::object());
        ASSERT_TRUE(dispatcher.dispatch(c.call));
        EXPECT_EQ(c.responder->wait().error, body_failed_text(name));
        EXPECT_EQ(c.responder->answers(), 1);
    }

    // Names outside the table cannot be given a body.
    EXPECT_FALSE(dispatcher.set_body("run_cli2",
                                     [](const CommandInput&) -> CommandResult { return nullptr; }));
}

TEST(Dispatcher, StartingBodiesStartOnTheCallingThreadAndAnswerOnceFromAnyThread) {
    Dispatcher dispatcher;
    // Refused because a synchronous command cannot answer later; the second refusal is for a name
    // outside the table.
    EXPECT_FALSE(dispatcher.set_starting_body("renderer_heartbeat",
                                              [](const CommandInput&, CommandAnswer) {}));
    EXPECT_FALSE(
        dispatcher.set_starting_body("run_cli2", [](const CommandInput&, CommandAnswer) {}));

    // The work ends on a thread of its own and answers twice; the page hears the first.
    std::atomic<std::thread::id> started_on;
    std::vector<std::thread> workers;
    std::mutex workers_mutex;
    ASSERT_TRUE(dispatcher.set_starting_body(
        "run_cli", [&](const CommandInput& input, CommandAnswer answer) {
            started_on = std::this_thread::get_id();
            // Copied out of the input, because the thread may go on after the body has returned
            // and the input may be gone by then.
            auto args = *input.args.get<std::vector<std::string>>("args");
            std::lock_guard lock(workers_mutex);
            // The answer is captured by value, so the thread keeps it alive on its own.
            workers.emplace_back([answer, args] {
                answer(nlohmann::ordered_json{{"first", args.at(0)}});
                answer(std::unexpected(std::string("second")));
            });
        }));
    auto started = make_call("run_cli", json{{"args", json::array({"status"})}});
    ASSERT_TRUE(dispatcher.dispatch(started.call));
    EXPECT_EQ(started_on.load(), std::this_thread::get_id());
    const auto outcome = started.responder->wait();
    {
        // Joined before the count is read: the second answer comes after the one wait() returned
        // for, and without the join it might not have been tried yet.
        std::lock_guard lock(workers_mutex);
        for (auto& worker : workers) worker.join();
    }
    ASSERT_TRUE(outcome.resolved) << outcome.error;
    EXPECT_EQ(outcome.value["first"], "status");
    EXPECT_EQ(started.responder->answers(), 1);

    // Arguments are checked before the body starts.
    auto malformed = make_call("run_cli", json{{"args", "status"}});
    ASSERT_TRUE(dispatcher.dispatch(malformed.call));
    EXPECT_FALSE(malformed.responder->wait().resolved);
    EXPECT_EQ(started_on.load(), std::this_thread::get_id());

    // Work that drops its answer, and a body that throws, still answer once: a rejection.
    std::optional<CommandAnswer> kept;
    // The body returns without answering and leaves its answer in `kept`, so the call stays open.
    ASSERT_TRUE(dispatcher.set_starting_body(
        "submit_feedback",
        [&](const CommandInput&, CommandAnswer answer) { kept = std::move(answer); }));
    ASSERT_TRUE(
        dispatcher.set_starting_body("run_elevated", [](const CommandInput&, CommandAnswer answer) {
            // The throw and the end of two copies are several reasons to reject, yet just one
            // rejection may go out.
            auto copy = answer;  // a copy handed on before the throw goes with it
            throw std::runtime_error("broken");
        }));
    auto dropped = make_call("submit_feedback", json{{"content", "x"}, {"diagnosticReportId", ""}});
    ASSERT_TRUE(dispatcher.dispatch(dropped.call));
    // Still open while the answer is alive, though the body has long returned.
    EXPECT_EQ(dropped.responder->answers(), 0);
    // Destroying the kept answer is what rejects the call; no one has called it.
    kept.reset();
    EXPECT_EQ(dropped.responder->wait().error, body_failed_text("submit_feedback"));
    auto thrown = make_call("run_elevated", json{{"args", json::array({"connect"})}});
    ASSERT_TRUE(dispatcher.dispatch(thrown.call));
    EXPECT_EQ(thrown.responder->wait().error, body_failed_text("run_elevated"));
    EXPECT_EQ(thrown.responder->answers(), 1);

    // A plain body attached later replaces the starting one.
    ASSERT_TRUE(dispatcher.set_body("run_cli", [](const CommandInput&) -> CommandResult {
        return nlohmann::ordered_json{{"plain", true}};
    }));
    auto replaced = make_call("run_cli", json{{"args", json::array({"status"})}});
    ASSERT_TRUE(dispatcher.dispatch(replaced.call));
    EXPECT_EQ(replaced.responder->wait().value["plain"], true);
}

TEST(Dispatcher, RecordsReachTheBridgeWithTheirKeyOrder) {
    Dispatcher dispatcher;
    dispatcher.set_body("get_shell_preferences", [](const CommandInput&) -> CommandResult {
        return ShellPreferences{true, false, true}.to_value();
    });
    auto c = make_call("get_shell_preferences", json::object());
    ASSERT_TRUE(dispatcher.dispatch(c.call));
    // Text, not JSON objects, is compared, since the order of the keys is the point here.
    EXPECT_EQ(dump_record(c.responder->wait().value),
              R"({"tray_available":true,"plain_terminal":false,"show_in_dock":true})");
}

TEST(Dispatcher, PlatformRejectionsCheckArgumentsFirst) {
    bool zh = false;
    Dispatcher dispatcher;
    // The language is passed as a question, not a value, so it is asked for each rejection and the
    // loop below can switch it after attaching.
    attach_platform_rejections(dispatcher, [&] { return zh; });

    struct Case {
        const char* command;
        json args;
        bool chinese;
        std::string expected;
    };
    const std::string tunnel(TUNNEL_BOOT_UNAVAILABLE);
    // Good arguments get the platform's text, bad ones the argument error, which stays English
    // even when the shell's language is Chinese. A null `force` is a good argument, because it is
    // optional.
    const Case cases[] = {
        {"get_tunnel_at_boot", json::object(), false, tunnel},
        {"get_tunnel_at_boot", json::object(), true, tunnel},  // English in both languages
        {"set_tunnel_at_boot", {{"enabled", true}}, false, tunnel},
        {"set_tunnel_at_boot", {{"enabled", false}, {"force", nullptr}}, false, tunnel},
        {"set_tunnel_at_boot", json::object(), false,
         "command set_tunnel_at_boot is missing its argument `enabled`"},
        {"set_show_in_dock", {{"show", true}}, false, "The Dock preference only exists on macOS."},
        {"set_show_in_dock", {{"show", true}}, true, "Dock 偏好仅存在于 macOS。"},
        {"set_show_in_dock", json::object(), true,
         "command set_show_in_dock is missing its argument `show`"},
    };
    for (const auto& c : cases) {
        // Must be set before the dispatch, which may ask for the language at once.
        zh = c.chinese;
        auto call = make_call(c.command, c.args);
        ASSERT_TRUE(dispatcher.dispatch(call.call));
        const auto outcome = call.responder->wait();
        EXPECT_FALSE(outcome.resolved);
        EXPECT_EQ(outcome.error, c.expected) << c.command << ' ' << c.args.dump();
    }
}

TEST(Dispatcher, DiagnosticsFromTheirInputs) {
    struct Case {
        DiagnosticsInputs inputs;
        std::string expected;
    };
    // The heartbeat's age is the last number minus the one before it, 1'700'000'004 -
    // 1'700'000'000 = 4, and never below 0: a beat ten seconds ahead reads 0, not -10. The number
    // before these two decides whether the watchdog is exhausted: 1 and 2 are not, 3 is.
    const Case cases[] = {
        {{std::string("2.50.1"), std::filesystem::path("/s/logs/halvoran-shell.log"), 1, 0, 1,
          1'700'000'000, 1'700'000'004},
         R"({"webview_runtime":"2.50.1","log_path":"/s/logs/halvoran-shell.log",)"
         R"("watchdog_reloads":1,"watchdog_restarts":0,"watchdog_exhausted":false,)"
         R"("heartbeat_age_seconds":4})"},
        // No runtime, no log, the watchdog gave up, the heartbeat lies in the future.
        {{std::unexpected(std::string("library missing")), std::nullopt, 1, 1, 3, 1'700'000'010,
          1'700'000'000},
         R"j({"webview_runtime":"unavailable (library missing)","log_path":"",)j"
         R"("watchdog_reloads":1,"watchdog_restarts":1,"watchdog_exhausted":true,)"
         R"("heartbeat_age_seconds":0})"},
        // A clock before 1970 reads as now = 0.
        {{std::string("2.50.1"), std::nullopt, 0, 0, 2, 1'700'000'000, 0},
         R"({"webview_runtime":"2.50.1","log_path":"","watchdog_reloads":0,)"
         R"("watchdog_restarts":0,"watchdog_exhausted":false,"heartbeat_age_seconds":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_shell_diagnostics(c.inputs).to_json(), c.expected);
    }
}

namespace {

TEST(Runtime, BlockingWorkNeverQueuesBehindBlockedWork) {
    // Far more blocked jobs than any fixed pool would hold: every one of them starts.
    constexpr int BLOCKED = 96;
    std::promise<void> release;
    // Shared, so that one set_value lets all the jobs go.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < BLOCKED; ++i) {
        // The future is copied into each job, but the counters are taken by reference, so the test
        // must not return while jobs still run.
        spawn_blocking([&, released] {
            ++started;
            released.wait_for(std::chrono::seconds(30));
            ++finished;
        });
    }
    // The jobs hold for 30 seconds, longer than this limit of 20, so none makes room for another
    // by timing out. With a pool of fewer threads the count would stop short of 96.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < BLOCKED && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An expectation, not an assertion: after a failure the test must still go on to release the
    // jobs and wait for them.
    EXPECT_EQ(started.load(), BLOCKED);

    // A task still runs while every blocking thread is busy.
    std::promise<void> ran;
    spawn_task([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    release.set_value();
    // Waits for as many as have started, because a finished job no longer touches the counters on
    // this stack.
    while (finished.load() < started.load() && std::chrono::steady_clock::now() < until + std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), started.load());
}

TEST(Dispatcher, BlockingBodiesRunOffTheTaskPoolAndOnlyForAsyncCommands) {
    Dispatcher dispatcher;
    // Refused: a synchronous command runs inside dispatch, so it cannot be given to another pool.
    EXPECT_FALSE(dispatcher.set_body(
        "renderer_heartbeat", [](const CommandInput&) -> CommandResult { return nullptr; },
        BodyRuns::on_blocking_pool));

    // Blocking bodies hold every task thread's worth of calls and more; a task-pool command
    // still answers.
    constexpr int HELD = 40;
    // Keeps all the held bodies waiting at once until the quick command has answered.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    // These bodies wait inside the blocking pool; on the task pool, 40 of them could take up all
    // its threads.
    ASSERT_TRUE(dispatcher.set_body(
        "run_cli",
        [&, released](const CommandInput&) -> CommandResult {
            ++entered;
            released.wait_for(std::chrono::seconds(30));
            return nullptr;
        },
        BodyRuns::on_blocking_pool));
    dispatcher.set_body("get_shell_diagnostics", [](const CommandInput&) -> CommandResult {
        return ShellDiagnostics{"2.50", "", 0, 0, false, 0}.to_value();
    });

    // Keeps the responders, so that each held call can be checked after the release.
    std::vector<Call> held;
    for (int i = 0; i < HELD; ++i) {
        held.push_back(make_call("run_cli", json{{"args", json::array({"status"})}}));
        ASSERT_TRUE(dispatcher.dispatch(held.back().call));
    }
    auto quick = make_call("get_shell_diagnostics", json::object());
    ASSERT_TRUE(dispatcher.dispatch(quick.call));
    // wait() gives up after 5 seconds while the bodies hold for 30, so a command queued behind
    // them fails here instead of passing late.
    EXPECT_TRUE(quick.responder->wait().resolved);

    // Must come before the waits below, or each of them would run into its five-second limit.
    release.set_value();
    for (auto& call : held) EXPECT_TRUE(call.responder->wait().resolved);
    // Each held call ran its body exactly once.
    EXPECT_EQ(entered.load(), HELD);
}

}  // namespace

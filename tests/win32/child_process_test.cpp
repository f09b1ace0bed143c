// The Windows child processes, end to end with real programs: argv_dump reports what a child
// received, child_actions makes a child read, write, wait and start children of its own.
#include "platform/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/windows_quoting.h"
#include "platform/win32/wide_text.h"
#include "win32_test_support.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win32_testing::read_file;
using win32_testing::TempDir;
using win32_testing::tool_path;
using win32_testing::utf8;

ChildSpec actions(std::vector<std::string> args) {
    return ChildSpec{.program = tool_path("child_actions"), .args = std::move(args)};
}

bool wait_until_exists(const fs::path& path, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return fs::exists(path);
}

// Texts that the command line's quoting rules treat specially, and text outside ASCII.
const std::vector<std::string> AWKWARD_ARGUMENTS = {
    "plain",
    "with space",
    "",
    "embedded \"quotes\" inside",
    "\"",
    "\"\"",
    "trailing backslash\\",
    "trailing\\\\",
    "C:\\Program Files\\Halvoran\\",
    "\\\\server\\share\\",
    "a\\\"b",
    "a\\\\\"b",
    "tab\there",
    "  leading and trailing  ",
    "it\u2019s \u2018quoted\u2019",
    "\u4e2d\u6587 \U0001F600",
    "--state=C:\\Users\\O'Brien\\state dir\\",
    "^&|<>%PATH%!",
};

TEST(WindowsChildProcess, ArgumentsArriveUnchangedUnderBothParsers) {
    // The program itself in a folder whose name needs quoting too.
    TempDir dir;
    const fs::path folder = dir.path() / fs::path(win32::to_wide("dump dir \u2019 x"));
    fs::create_directories(folder);
    const fs::path program = folder / "argv_dump.exe";
    fs::copy_file(tool_path("argv_dump"), program);

    auto run = run_child(ChildSpec{.program = program, .args = AWKWARD_ARGUMENTS});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit.code, 0);
    const auto dump = nlohmann::json::parse(run->stdout_bytes);

    std::vector<std::string> expected{win32::from_wide(program.native())};
    expected.insert(expected.end(), AWKWARD_ARGUMENTS.begin(), AWKWARD_ARGUMENTS.end());
    EXPECT_EQ(dump["argv"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(dump["shell32_argv"].get<std::vector<std::string>>(), expected);

    std::string line = core::quote_windows_argument(expected[0]);
    for (const auto& arg : AWKWARD_ARGUMENTS) line += " " + core::quote_windows_argument(arg);
    EXPECT_EQ(dump["command_line"].get<std::string>(), line);
}

TEST(WindowsChildProcess, InputIsFedWholeWhileBothOutputsAreRead) {
    // Larger than every pipe buffer in both directions: the child echoes while it reads, so a
    // run that wrote all input before reading any output would never end.
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    auto echoed = run_child(ChildSpec{
        .program = tool_path("child_actions"), .args = {"stdin", "err", "done"}, .input = input});
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->stdout_bytes.size(), input.size());
    EXPECT_TRUE(echoed->stdout_bytes == input);
    EXPECT_EQ(echoed->stderr_bytes, "done");

    auto filled = run_child(actions({"fill", "2000000"}));
    ASSERT_TRUE(filled) << filled.error().message;
    EXPECT_EQ(filled->stdout_bytes, std::string(2000000, 'o'));
    EXPECT_EQ(filled->stderr_bytes, std::string(2000000, 'e'));
}

TEST(WindowsChildProcess, InputIsEmptyOrNulWhenNotGiven) {
    auto empty =
        run_child(ChildSpec{.program = tool_path("child_actions"), .args = {"stdin"}, .input = ""});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->stdout_bytes, "");
    // Without input the child reads the end of NUL at once instead of waiting on ours.
    auto none = run_child(actions({"stdin", "out", "eof"}));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->stdout_bytes, "eof");
}

TEST(WindowsChildProcess, InputTheChildNeverReadIsAnInputFailure) {
    const std::string input(4 * 1024 * 1024, 'x');
    auto run = run_child(
        ChildSpec{.program = tool_path("child_actions"), .args = {"exit", "0"}, .input = input});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ChildFailure::input);
    EXPECT_FALSE(run.error().message.empty());
}

TEST(WindowsChildProcess, EnvironmentOverridesReplaceWithoutRegardToCase) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"HALVORAN_CASE_TEST", L"old"));
    auto run = run_child(ChildSpec{.program = tool_path("child_actions"),
                                   .args = {"envblock"},
                                   .env_overrides = {{"halvoran_case_test", "new"},
                                                     {"HALVORAN_MANAGED_BY", "desktop-app"},
                                                     {"HALVORAN_TEXT", "\u2019 \u4e2d"}}});
    SetEnvironmentVariableW(L"HALVORAN_CASE_TEST", nullptr);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_THAT(run->stdout_bytes, ::testing::HasSubstr("\nhalvoran_case_test=new\n"));
    EXPECT_THAT(run->stdout_bytes, ::testing::Not(::testing::HasSubstr("HALVORAN_CASE_TEST=old")));
    EXPECT_THAT(run->stdout_bytes, ::testing::HasSubstr("\nHALVORAN_MANAGED_BY=desktop-app\n"));
    EXPECT_THAT(run->stdout_bytes, ::testing::HasSubstr("\nHALVORAN_TEXT=\u2019 \u4e2d\n"));
    // The rest of this process's environment is inherited; ours is unchanged.
    EXPECT_THAT(run->stdout_bytes, ::testing::HasSubstr("\nPATH="));
    EXPECT_EQ(GetEnvironmentVariableW(L"HALVORAN_MANAGED_BY", nullptr, 0), 0u);

    // The dump tool writes to the file its environment names instead of standard output.
    TempDir dir;
    const fs::path dump_file = dir.path() / "dump.json";
    auto dumped =
        run_child(ChildSpec{.program = tool_path("argv_dump"),
                            .args = {"x y"},
                            .env_overrides = {{"HALVORAN_ARGV_DUMP_FILE", utf8(dump_file)}}});
    ASSERT_TRUE(dumped) << dumped.error().message;
    EXPECT_EQ(dumped->stdout_bytes, "");
    EXPECT_EQ(nlohmann::json::parse(read_file(dump_file))["argv"][1], "x y");

    auto bad = run_child(
        ChildSpec{.program = tool_path("child_actions"), .env_overrides = {{"A=B", "x"}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ChildFailure::start);
}

TEST(WindowsChildProcess, ExitCodesAreTheSigned32BitValue) {
    const std::pair<std::string, int32_t> cases[] = {
        {"0", 0}, {"3", 3}, {"2147483647", 2147483647}, {"-1", -1}, {"3221225477", -1073741819}};
    for (const auto& [given, code] : cases) {
        auto run = run_child(actions({"out", "o", "err", "e", "exit", given}));
        ASSERT_TRUE(run) << run.error().message;
        EXPECT_EQ(run->exit.code, code) << given;
        EXPECT_FALSE(run->exit.signal);
        EXPECT_EQ(run->stdout_bytes, "o");
        EXPECT_EQ(run->stderr_bytes, "e");
    }
}

// The message loop watches no children, so a started run is run_child on a blocking thread:
// it answers there, once, with what run_child answers, and a run that cannot start is a failed
// start.
TEST(WindowsChildProcess, StartedRunAnswersOnceFromABlockingThread) {
    struct Answer {
        std::expected<ChildOutput, ChildError> run;
        std::thread::id thread;
    };
    auto start = [](ChildSpec spec) {
        auto answers = std::make_shared<std::promise<Answer>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        start_child_run(std::move(spec), {}, [answers, count](auto run) {
            if (count->fetch_add(1) == 0) {
                answers->set_value(Answer{std::move(run), std::this_thread::get_id()});
            }
        });
        auto future = answers->get_future();
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        auto answer = future.get();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(count->load(), 1);
        return answer;
    };

    auto ran = start(actions({"out", "o", "err", "e", "exit", "3"}));
    EXPECT_NE(ran.thread, std::this_thread::get_id());
    ASSERT_TRUE(ran.run) << ran.run.error().message;
    EXPECT_EQ(ran.run->exit.code, 3);
    EXPECT_EQ(ran.run->stdout_bytes, "o");
    EXPECT_EQ(ran.run->stderr_bytes, "e");

    TempDir dir;
    auto missing = start(ChildSpec{.program = dir.path() / "missing.exe"});
    ASSERT_FALSE(missing.run);
    EXPECT_EQ(missing.run.error().kind, ChildFailure::start);
}

TEST(WindowsChildProcess, DeadlineEndsTheChildAndWhatItStarted) {
    TempDir dir;
    const fs::path spawned = dir.path() / "grandchild-started";
    const fs::path marker = dir.path() / "grandchild-survived";
    // The deadline leaves a slow start under Wine on a busy machine the time to start the
    // grandchild, which the child notes in a file; the grandchild makes its marker six seconds
    // after its start, so after the kill.
    const auto started = std::chrono::steady_clock::now();
    auto run = run_child(actions({"spawn", "4", "sleep", "6000", "touch", utf8(marker), "touch",
                                  utf8(spawned), "sleep", "30000"}),
                         ChildRunOptions{.deadline = started + 5s});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ChildFailure::deadline);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 20s);
    ASSERT_TRUE(fs::exists(spawned)) << "the child had not started its grandchild by the deadline";
    // Started before the kill, the grandchild would have made the marker by now.
    std::this_thread::sleep_for(8s);
    EXPECT_FALSE(fs::exists(marker));

    auto quick = run_child(actions({"out", "in time", "exit", "4"}),
                           ChildRunOptions{.deadline = std::chrono::steady_clock::now() + 20s});
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ(quick->exit.code, 4);
    EXPECT_EQ(quick->stdout_bytes, "in time");
}

TEST(WindowsChildProcess, RunEndsWithTheChildWhileAGrandchildHoldsItsOutput) {
    const auto started = std::chrono::steady_clock::now();
    // The grandchild writes long after the child ends, whatever a busy machine adds to the start.
    auto run = run_child(actions({"spawn", "4", "sleep", "15000", "out", "late", "out", "early"}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->stdout_bytes, "early");
    EXPECT_LT(took, 12s);
}

TEST(WindowsChildProcess, RunsAtTheSameTimeKeepTheirOwnStreams) {
    // Each run makes inheritable pipe ends while the others start children: a child that kept
    // another run's pipe would mix outputs or hold that run open until it ends.
    constexpr int RUNS = 6;
    std::vector<std::expected<ChildOutput, ChildError>> results(RUNS,
                                                                std::unexpected(ChildError{}));
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < RUNS; ++i) {
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            results[i] =
                run_child(ChildSpec{.program = tool_path("child_actions"),
                                    .args = {"stdin", "sleep", std::to_string(100 * i), "err", n},
                                    .input = "run " + n});
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    for (int i = 0; i < RUNS; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(results[i]->stdout_bytes, "run " + std::to_string(i));
        EXPECT_EQ(results[i]->stderr_bytes, std::to_string(i));
    }
}

TEST(WindowsChildProcess, ProgramsThatCannotStartFailToStart) {
    TempDir dir;
    const ChildSpec specs[] = {
        {.program = dir.path() / "missing.exe"},
        {.program = "child_actions.exe"},  // relative: never searched for
        {.program = dir.path()},           // a folder
        {.program = tool_path("child_actions"), .args = {std::string("nul\0inside", 10)}},
    };
    for (const auto& spec : specs) {
        auto run = run_child(spec);
        ASSERT_FALSE(run) << utf8(spec.program);
        EXPECT_EQ(run.error().kind, ChildFailure::start);
        EXPECT_FALSE(run.error().message.empty());
        auto merged = run_child_merged(spec);
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error().kind, ChildFailure::start);
        EXPECT_FALSE(spawn_detached(spec));
        EXPECT_FALSE(start_child(spec));
    }
}

TEST(WindowsChildProcess, MergedOutputKeepsTheOrderOfWriting) {
    auto run =
        run_child_merged(actions({"out", "1 ", "err", "2 ", "out", "3 ", "err", "4", "exit", "7"}));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->output_bytes, "1 2 3 4");
    EXPECT_EQ(run->exit.code, 7);

    auto big = run_child_merged(actions({"fill", "300000"}));
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->output_bytes.size(), 600000u);
}

TEST(WindowsChildProcess, StartedChildIsAskedAboutAndReleased) {
    auto pid = start_child(actions({"sleep", "400"}));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0);
    auto running = child_has_ended(*pid);
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running);
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        auto state = child_has_ended(*pid);
        ASSERT_TRUE(state) << state.error();
        ended = *state;
    }
    EXPECT_TRUE(ended);
    // Once found ended it is forgotten; releasing it then is harmless.
    EXPECT_FALSE(child_has_ended(*pid));
    release_child(*pid);

    auto left = start_child(actions({"sleep", "200"}));
    ASSERT_TRUE(left) << left.error();
    release_child(*left);
    EXPECT_FALSE(child_has_ended(*left));
}

TEST(WindowsChildProcess, DetachedChildRunsOnItsOwn) {
    TempDir dir;
    const fs::path marker = dir.path() / "detached-ran";
    auto pid = spawn_detached(actions({"sleep", "100", "touch", utf8(marker)}));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0);
    EXPECT_TRUE(wait_until_exists(marker, 30s));
}

}  // namespace
}  // namespace halvoran::platform

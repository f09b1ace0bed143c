// The relaunch helper's attempts with stand-in programs in place of the shell, and its wait
// for the shell that started it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/relaunch_helper.h"
#include "platform/process_info.h"
#include "unit/test_support.h"

using namespace halvoran;
using halvoran::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A stand-in shell: a script that notes each start (its pid and argument count) and then runs
// `then` ("exit 0" or a sleep).
fs::path stand_in(const TempDir& dir, const std::string& then) {
    const auto path = dir.path() / "shell";
    const auto journal = dir.path() / "starts";
    std::ofstream(path) << "#!/bin/sh\necho \"$$ $#\" >> '" << journal.string() << "'\n"
                        << then << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> starts(const TempDir& dir) {
    std::vector<std::string> lines;
    std::istringstream in(halvoran::testing::read_text(dir.path() / "starts"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Timed {
    int code;
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::milliseconds took;
};

// The helper judges each start by the program's state once the settle time has passed. A busy
// machine can start the script later than that, so before the settle time is waited out, the
// test waits for what the attempt is about: the script's start line, and for a script that ends
// at once, its end as well (it is left a zombie until the helper reaps it).
enum class Settled { started, ended };

bool ended_unreaped(pid_t pid) {
    const auto stat = halvoran::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

Timed run_attempts(const TempDir& dir, const fs::path& program, Settled settled) {
    Timed timed{};
    size_t settles = 0;
    const auto started = std::chrono::steady_clock::now();
    timed.code = desktop::relaunch_shell(program, [&](std::chrono::milliseconds delay) {
        timed.sleeps.push_back(delay);
        if (delay == desktop::RELAUNCH_SETTLE) {
            ++settles;
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < until) {
                const auto lines = starts(dir);
                if (lines.size() >= settles &&
                    (settled == Settled::started || ended_unreaped(std::stoi(lines[settles - 1]))))
                    break;
                std::this_thread::sleep_for(10ms);
            }
        }
        std::this_thread::sleep_for(delay);
    });
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return timed;
}

TEST(RelaunchHelper, AShellThatStaysUpEndsTheHelperWithZeroAndKeepsRunning) {
    TempDir dir;
    const auto timed = run_attempts(dir, stand_in(dir, "exec sleep 60"), Settled::started);
    EXPECT_EQ(timed.code, 0);
    EXPECT_EQ(timed.sleeps, std::vector<std::chrono::milliseconds>{500ms});
    const auto lines = starts(dir);
    ASSERT_EQ(lines.size(), 1u);
    // Started without arguments, and still running after the helper is done with it.
    const pid_t pid = std::stoi(lines[0]);
    EXPECT_EQ(lines[0], std::to_string(pid) + " 0");
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

TEST(RelaunchHelper, AShellThatEndsAtOnceIsStartedFiveTimesThenTheHelperGivesUp) {
    TempDir dir;
    const auto timed = run_attempts(dir, stand_in(dir, "exit 0"), Settled::ended);
    EXPECT_EQ(timed.code, 1);
    EXPECT_EQ(starts(dir).size(), 5u);
    std::vector<std::chrono::milliseconds> expected;
    for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {500ms, 250ms});
    EXPECT_EQ(timed.sleeps, expected);
}

TEST(RelaunchHelper, AMissingProgramFailsEveryAttempt) {
    TempDir dir;
    const auto timed = run_attempts(dir, dir.path() / "no-such-shell", Settled::started);
    EXPECT_EQ(timed.code, 1);
    EXPECT_EQ(timed.sleeps, std::vector<std::chrono::milliseconds>(5, 250ms));
}

// The helper must not start the fresh shell while the old one still holds the session: it
// waits for its parent to end, and no longer than its bound.
TEST(RelaunchHelper, WaitsForItsParentToEndWithinTheBound) {
    int report[2];
    int noted[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(noted), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The "old shell": starts the "helper", then ends 300 ms after the helper has noted who
        // its parent is (an old shell gone before that would leave nothing to prove).
        const pid_t helper = ::fork();
        if (helper == 0) {
            const pid_t old_shell = ::getppid();
            (void)!::write(noted[1], "n", 1);
            const auto started = std::chrono::steady_clock::now();
            const bool ended = platform::wait_for_parent_exit(10s);
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
            // An orphan gets a new parent when the old one ends: proof that it had ended.
            const bool orphaned = ::getppid() != old_shell;
            const std::string line = std::to_string(ended ? 1 : 0) + " " +
                                     std::to_string(orphaned ? 1 : 0) + " " +
                                     std::to_string(waited) + "\n";
            (void)!::write(report[1], line.data(), line.size());
            ::_exit(0);
        }
        ::close(noted[1]);
        char byte;
        (void)!::read(noted[0], &byte, 1);
        ::usleep(300'000);
        ::_exit(0);
    }
    ::close(noted[0]);
    ::close(noted[1]);
    ::close(report[1]);
    ::waitpid(parent, nullptr, 0);
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1) line += c;
    ::close(report[0]);
    int ended = -1;
    int orphaned = -1;
    long waited = -1;
    std::istringstream(line) >> ended >> orphaned >> waited;
    EXPECT_EQ(ended, 1) << line;
    EXPECT_EQ(orphaned, 1) << line;
    // Woken by the end, not by the 10 s bound.
    EXPECT_LT(waited, 9000) << line;

    // A parent that never ends: the wait gives up after the bound.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_for_parent_exit(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
}

}  // namespace

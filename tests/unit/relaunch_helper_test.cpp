// The relaunch helper's attempts with stand-in programs in place of the shell, and its wait
// for the old shell named in its command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// What one forked process writes down for the test: a line through a pipe, read to its end.
std::string read_all(int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1) text += c;
    ::close(fd);
    return text;
}

// The helper must not start the fresh shell while the old one still holds the session, so it
// waits for the old shell to end, no longer than its bound. In a desktop session the old shell
// has usually ended before the helper even looks, and the helper's parent is then the session's
// service manager (a child subreaper that outlives everything): that is the case here. A
// "session" process is the subreaper; the "old shell" it starts starts the helper with the
// arguments a real restart passes and ends at once.
TEST(RelaunchHelper, UnderASubreaperWaitsForTheOldShellItselfNotItsNewParent) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t session = ::fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        ::close(report[0]);
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
        const pid_t subreaper = ::getpid();
        const pid_t old_shell = ::fork();
        if (old_shell == 0) {
            std::vector<std::string> command{"halvoran-desktop"};
            for (auto& arg : desktop::relaunch_helper_arguments()) command.push_back(arg);
            const pid_t started_by = ::getpid();
            const pid_t helper = ::fork();
            if (helper == 0) {
                // The old shell's end shows as a new parent: the subreaper.
                for (int i = 0; i < 3000 && ::getppid() == started_by; ++i) ::usleep(10'000);
                const bool adopted = ::getppid() == subreaper;
                const auto started = std::chrono::steady_clock::now();
                const bool ended = desktop::wait_for_old_shell(command, 10s);
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
                const std::string line = fmt::format("{} {} {} {}\n", command.size(),
                                                     adopted ? 1 : 0, ended ? 1 : 0, waited);
                (void)!::write(report[1], line.data(), line.size());
                ::_exit(0);
            }
            ::_exit(0);
        }
        ::close(report[1]);
        // Collects the old shell and, once adopted, the helper, as a service manager would.
        while (::wait(nullptr) > 0) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    const auto line = read_all(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(session, &status, 0), session);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no subreaper: " << status;
    size_t arguments = 0;
    int adopted = -1;
    int ended = -1;
    long waited = -1;
    std::istringstream(line) >> arguments >> adopted >> ended >> waited;
    // The program, the mode flag and the old shell's identity.
    EXPECT_EQ(arguments, 3u) << line;
    EXPECT_EQ(adopted, 1) << line;
    EXPECT_EQ(ended, 1) << line;
    // Told by the old shell's end, not by the 10 s bound.
    EXPECT_LT(waited, 9000) << line;
}

// Only the process named counts: one that still runs holds the wait for the whole bound, one
// that has ended or whose id now belongs to a process started at another time does not.
TEST(RelaunchHelper, TheWaitIsForTheNamedProcessAndNoOther) {
    const auto self = platform::own_process_identity();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, static_cast<long>(::getpid()));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_for_process_exit(*self, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);

    // This process's id with another start time: a reused id, not the process asked about.
    for (const uint64_t other : {self->started + 1, self->started - 1, uint64_t{0}}) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(platform::wait_for_process_exit({self->pid, other}, 10s)) << other;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 9s) << other;
    }

    // A child that has ended: as a zombie not yet collected, then collected.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const auto stat = halvoran::testing::read_text("/proc/" + std::to_string(child) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    uint64_t child_started = 0;
    fields >> child_started;
    ASSERT_GT(child_started, 0u) << stat;
    EXPECT_TRUE(platform::wait_for_process_exit({child, child_started}, 10s));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(platform::wait_for_process_exit({child, child_started}, 10s));
}

TEST(RelaunchHelper, TheOldShellIsNamedByItsIdAndStartTime) {
    const platform::ProcessIdentity shell{4242, 987654321};
    EXPECT_EQ(desktop::old_shell_argument(shell), "--halvoran-old-shell=4242:987654321");
    EXPECT_EQ(desktop::parse_old_shell_argument(desktop::old_shell_argument(shell)), shell);
    EXPECT_EQ(desktop::parse_old_shell_argument("--halvoran-old-shell=1:18446744073709551615"),
              (platform::ProcessIdentity{1, UINT64_MAX}));
    for (const char* bad :
         {"", "--halvoran-old-shell=", "--halvoran-old-shell=4242",
          "--halvoran-old-shell=4242:", "--halvoran-old-shell=:5", "--halvoran-old-shell=0:5",
          "--halvoran-old-shell=-1:5", "--halvoran-old-shell=42:5x", "--halvoran-old-shell=42:5:6",
          "--halvoran-old-shell=42:18446744073709551616", "4242:5",
          "--halvoran-old-shell 4242:5"}) {
        EXPECT_EQ(desktop::parse_old_shell_argument(bad), std::nullopt) << bad;
    }

    // The old shell passes its own identity after the mode flag.
    const auto args = desktop::relaunch_helper_arguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "--halvoran-renderer-relaunch-helper");
    EXPECT_EQ(desktop::parse_old_shell_argument(args[1]), platform::own_process_identity());
    // Nothing named, or something else in its place: no wait at all.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(desktop::wait_for_old_shell({"x", args[0]}, 10s));
    EXPECT_FALSE(desktop::wait_for_old_shell({"x", args[0], "--halvoran-background"}, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
}

}  // namespace

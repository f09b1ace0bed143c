// The real halvoran-desktop.exe under Wine, as the display tests run it: beside this test
// program or where an installer put it, waited for by the lines of its log, its windows and its
// process's end.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/win32/single_instance.h"

namespace halvoran::wine_shell_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a bound for a shell that hangs, so a broken build fails instead of waiting for ever.
inline constexpr auto HANG_BOUND = 120s;

inline fs::path shell_path() {
    return platform::executable_path().parent_path() / "halvoran-desktop.exe";
}
inline fs::path log_path() {
    return *platform::app_log_dir() / "halvoran-shell.log";
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log's lines that carry `event` (stored normalised: "window_maintenance_exit").
inline std::vector<std::string> log_lines(const std::string& event) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(log_path()));
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Waits until the log holds `count` lines of `event`; answers the last one.
inline std::string wait_for_log(const std::string& event, size_t count = 1) {
    const auto bound = std::chrono::steady_clock::now() + HANG_BOUND;
    for (;;) {
        auto lines = log_lines(event);
        if (lines.size() >= count) return lines[count - 1];
        if (std::chrono::steady_clock::now() > bound) {
            ADD_FAILURE() << "no " << count << " log lines " << event << " in:\n"
                          << read_text(log_path());
            return {};
        }
        std::this_thread::sleep_for(20ms);
    }
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// One run of the shell to its end: its exit code, or none when it could not be run.
inline std::optional<int> run_shell(std::vector<std::string> args, fs::path program = shell_path(),
                                    Environment env = {}) {
    platform::ChildRunOptions options;
    options.deadline = std::chrono::steady_clock::now() + HANG_BOUND;
    auto run = platform::run_child(
        platform::ChildSpec{std::move(program), std::move(args), std::move(env)}, options);
    if (!run) return std::nullopt;
    return run->exit.code;
}

// A shell that keeps running while the test goes on; its exit code once it has ended.
class RunningShell {
  public:
    explicit RunningShell(std::vector<std::string> args, fs::path program = shell_path(),
                          Environment env = {})
        : ended_(std::async(std::launch::async,
                            [args, program, env] { return run_shell(args, program, env); })) {}
    ~RunningShell() {
        // Whatever the test left running ends now.
        if (ended_.valid() && ended_.wait_for(0s) != std::future_status::ready) {
            run_shell({"--halvoran-maintenance-exit"});
        }
    }
    std::optional<int> exit_code() { return ended_.get(); }
    // Whether it has ended within `time`.
    bool ends_within(std::chrono::milliseconds time) {
        return ended_.wait_for(time) == std::future_status::ready;
    }

  private:
    std::future<std::optional<int>> ended_;
};

inline HWND main_window() {
    return FindWindowW(L"HalvoranWindow", L"Halvoran");
}

inline bool wait_for_visibility(bool visible) {
    const auto bound = std::chrono::steady_clock::now() + HANG_BOUND;
    for (;;) {
        HWND window = main_window();
        if (window && (IsWindowVisible(window) != FALSE) == visible) return true;
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A shell this test did not start itself (the relaunch helper's) has ended once its window is gone.
inline bool wait_for_no_window() {
    const auto bound = std::chrono::steady_clock::now() + HANG_BOUND;
    while (main_window() != nullptr) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until `done()` holds; false when it still does not after HANG_BOUND.
template <typename Condition>
bool wait_until(Condition done) {
    const auto bound = std::chrono::steady_clock::now() + HANG_BOUND;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The process of the shell that holds this session's single-instance name (its door's); none
// while no shell runs.
inline std::optional<DWORD> running_shell_pid() {
    const auto name = platform::win32::instance_window_name(platform::APP_IDENTIFIER);
    HWND door =
        FindWindowExW(HWND_MESSAGE, nullptr, platform::win32::INSTANCE_DOOR_CLASS, name.c_str());
    DWORD pid = 0;
    if (door == nullptr || GetWindowThreadProcessId(door, &pid) == 0) return std::nullopt;
    return pid;
}

// The program of the shell that holds this session's single-instance name; none while no shell
// runs.
inline std::optional<fs::path> running_shell_program() {
    const auto pid = running_shell_pid();
    if (!pid) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return std::nullopt;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    const bool named = QueryFullProcessImageNameW(process, 0, image.data(), &size);
    CloseHandle(process);
    if (!named) return std::nullopt;
    image.resize(size);
    return fs::path(image);
}

// Empty per-user folders (the roaming and the local one, the log's among them), as a test starts
// with them.
inline void clear_user_folders() {
    std::error_code ignored;
    for (auto dir : {platform::app_config_dir(), platform::app_cache_dir()}) {
        ASSERT_TRUE(dir);
        fs::remove_all(*dir, ignored);
    }
}

// Whatever shell a test left running ends, so that the next test has none to hand over to.
inline void end_the_running_shell() {
    if (running_shell_program()) run_shell({"--halvoran-maintenance-exit"});
    EXPECT_TRUE(wait_until([] { return !running_shell_program(); }));
}

}  // namespace halvoran::wine_shell_testing

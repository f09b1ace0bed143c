#include "desktop/relaunch_helper.h"

#include <thread>

#include "platform/child_process.h"
#include "platform/process_info.h"
#include "shell/process_entry.h"

namespace halvoran::desktop {

std::expected<void, std::string> spawn_relaunch_helper() {
    const auto exe = platform::executable_path();
    if (exe.empty()) return std::unexpected("the path of the running executable is unknown");
    platform::ChildSpec spec;
    spec.program = exe;
    spec.args = {std::string(shell::RELAUNCH_HELPER_FLAG)};
    auto pid = platform::start_child(spec);
    if (!pid) return std::unexpected(pid.error());
    platform::release_child(*pid);
    return {};
}

int relaunch_shell(const std::filesystem::path& program, const SleepFor& sleep) {
    platform::ChildSpec spec;
    spec.program = program;
    for (int attempt = 0; attempt < RELAUNCH_ATTEMPTS; ++attempt) {
        auto pid = platform::start_child(spec);
        if (!pid) {
            sleep(RELAUNCH_START_DELAY);
            continue;
        }
        sleep(RELAUNCH_SETTLE);
        auto ended = platform::child_has_ended(*pid);
        if (ended && !*ended) {
            platform::release_child(*pid);
            return 0;
        }
        // A shell that ended within the settle time, a second start that handed over to a
        // shell still running among them, or one whose state is unknown: another attempt.
        if (!ended) platform::release_child(*pid);
        sleep(RELAUNCH_START_DELAY);
    }
    return 1;
}

int run_relaunch_helper() {
    (void)platform::wait_for_parent_exit(RELAUNCH_PARENT_EXIT_WAIT);
    const auto sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    sleep(RELAUNCH_START_DELAY);
    const auto exe = platform::executable_path();
    if (exe.empty()) return 1;
    return relaunch_shell(exe, sleep);
}

}  // namespace halvoran::desktop

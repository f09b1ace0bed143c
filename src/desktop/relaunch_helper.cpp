/*
 * Replaces a shell that is about to end with a fresh one by way of a second process. The old shell
 * calls spawn_relaunch_helper, which starts the same executable with the mode flag and the old
 * shell's pid and start time. In the new process run_relaunch_helper waits for the named shell,
 * pauses once and lets relaunch_shell try until a started program outlives the settle time. The
 * identity travels as command-line text, so its writer and its parser must change together.
 */
#include "desktop/relaunch_helper.h"

#include <climits>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/process_flags.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

namespace halvoran::desktop {

std::string old_shell_argument(const platform::ProcessIdentity& shell) {
    return fmt::format("{}{}:{}", OLD_SHELL_ARGUMENT_PREFIX, shell.pid, shell.started);
}

std::optional<platform::ProcessIdentity> parse_old_shell_argument(std::string_view argument) {
    if (!argument.starts_with(OLD_SHELL_ARGUMENT_PREFIX)) return std::nullopt;
    argument.remove_prefix(OLD_SHELL_ARGUMENT_PREFIX.size());
    const auto colon = argument.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    uint64_t pid = 0;
    uint64_t started = 0;
    // LONG_MAX as the ceiling keeps the cast to long in range. After the prefix, "4711:98765"
    // gives pid 4711 and start 98765; pid 0 is refused, start 0 is not.
    if (!core::parse_unsigned(argument.substr(0, colon), LONG_MAX, pid) || pid == 0 ||
        !core::parse_unsigned(argument.substr(colon + 1), UINT64_MAX, started))
        return std::nullopt;
    return platform::ProcessIdentity{static_cast<long>(pid), started};
}

std::vector<std::string> relaunch_helper_arguments() {
    std::vector<std::string> args{std::string(core::RELAUNCH_HELPER_FLAG)};
    // Without an identity the list holds the flag alone, and wait_for_old_shell returns false on
    // its size check.
    if (const auto self = platform::own_process_identity())
        args.push_back(old_shell_argument(*self));
    return args;
}

bool wait_for_old_shell(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
    // The old shell puts its identity right after the mode flag; anything else is ignored.
    if (args.size() < 3) return false;
    const auto shell = parse_old_shell_argument(args[2]);
    if (!shell) return false;
    return platform::wait_for_process_exit(*shell, bound);
}

std::expected<void, std::string> spawn_relaunch_helper() {
    const auto exe = platform::executable_path();
    if (exe.empty()) return std::unexpected("the path of the running executable is unknown");
    platform::ChildSpec spec;
    spec.program = exe;
    spec.args = relaunch_helper_arguments();
    auto pid = platform::start_child(spec);
    if (!pid) return std::unexpected(pid.error());
    platform::release_child(*pid);
    return {};
}

int relaunch_shell(const std::filesystem::path& program, const SleepFor& sleep) {
    platform::ChildSpec spec;
    spec.program = program;
    // A failed start costs 250 ms of sleep, an early end 500 + 250 = 750 ms, so five attempts
    // sleep for at most 3.75 s.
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

// The wait's result is not used: if the old shell is still there, the settle check in
// relaunch_shell turns an early end into another attempt.
int run_relaunch_helper() {
    (void)wait_for_old_shell(platform::command_line(), RELAUNCH_OLD_SHELL_EXIT_WAIT);
    const auto sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    sleep(RELAUNCH_START_DELAY);
    const auto exe = platform::executable_path();
    if (exe.empty()) return 1;
    return relaunch_shell(exe, sleep);
}

}  // namespace halvoran::desktop

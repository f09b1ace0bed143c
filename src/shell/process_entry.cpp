/*
 * Turns a command line into the role of the process and into the early refusals that go with it.
 * decide_process_mode compares the second entry with the helper flags and falls back to the shell;
 * refuse_unreadable_helper_line then maps that role to an exit code. refuse_lent_rights works from
 * the raw arguments instead and needs no role.
 */
#include "shell/process_entry.h"

#include <algorithm>

#include "platform/process_info.h"

namespace halvoran::shell {

// "+00080" gives 80, while "", "+" and "++1" give nothing.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value is at most 655359 before the test and long input
        // cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

ProcessMode decide_process_mode(const std::vector<std::string>& args, ModeRules rules) {
    if (args.size() < 2) return ShellMode{};
    const auto& mode = args[1];
    if (mode == RELAUNCH_HELPER_FLAG) return RelaunchHelperMode{};
    if (rules == ModeRules::posix && mode == UPDATE_INSTALLER_FLAG) {
        // args[2] must exist here; args.begin() + 3 may equal end(), which gives no shell
        // arguments.
        if (args.size() < 3) return InvalidElevatedInvocation{};
        return UpdateInstallerMode{args[2], {args.begin() + 3, args.end()}};
    }
    // An unknown first argument means an ordinary shell start, not an error.
    if (mode != ELEVATED_RUN_FLAG) return ShellMode{};

    std::optional<uint16_t> port;
    if (args.size() > 2) port = parse_port(args[2]);
    // The token is read even when the port is already missing.
    std::optional<std::string> token;
    if (args.size() > 3) token = args[3];
    if (!port || !token) return InvalidElevatedInvocation{};
    ElevatedWorkerMode worker{*port, *token, {}};
    if (args.size() > 4) worker.cli_args.assign(args.begin() + 4, args.end());
    return worker;
}

std::optional<int> refuse_unreadable_helper_line(const ProcessMode& mode, bool line_is_unicode) {
    if (line_is_unicode) return std::nullopt;
    if (std::holds_alternative<RelaunchHelperMode>(mode)) return 1;
    if (std::holds_alternative<ElevatedWorkerMode>(mode) ||
        std::holds_alternative<InvalidElevatedInvocation>(mode))
        return 2;
    return std::nullopt;
}

std::optional<std::string> refuse_lent_rights(const std::vector<std::string>& args,
                                              bool lent_rights) {
    // Just the flag is compared, so a worker line with a bad port passes here and is left to
    // decide_process_mode.
    if (!lent_rights || (args.size() >= 2 && args[1] == ELEVATED_RUN_FLAG)) return std::nullopt;
    return "halvoran-desktop: refusing to run with administrator rights: through pkexec it runs "
           "only as the elevated worker (--elevated-run)";
}

bool has_background_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), BACKGROUND_FLAG) != args.end();
}

bool has_maintenance_exit_flag(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), MAINTENANCE_EXIT_FLAG) != args.end();
}

std::vector<std::string> own_command_line() {
    return platform::command_line();
}

bool has_maintenance_exit_flag() {
    return has_maintenance_exit_flag(own_command_line());
}

}  // namespace halvoran::shell

// The command line's first reading: which role this process plays. The elevated worker's line
// comes from whoever started the elevation prompt, so any vector (the input split on NUL bytes)
// must give one role, and a worker's port and program arguments exactly as they were written.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "shell/process_entry.h"

using namespace halvoran;

namespace {

constexpr size_t MAX_ARGS = 32;

// "+"? digits+ up to 65535, by the standard library's reader.
std::optional<uint16_t> reference_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto args = fuzz::split_on_nul(fuzz::as_text(data, size));
    if (args.size() > MAX_ARGS) return -1;
    for (const auto& arg : args) FUZZ_CHECK(shell::parse_port(arg) == reference_port(arg));

    const auto mode = shell::decide_process_mode(args);
    const bool elevated = args.size() >= 2 && args[1] == shell::ELEVATED_RUN_FLAG;
    const bool installer = args.size() >= 2 && args[1] == shell::UPDATE_INSTALLER_FLAG;
    if (const auto* worker = std::get_if<shell::ElevatedWorkerMode>(&mode)) {
        FUZZ_CHECK(elevated && args.size() >= 4);
        FUZZ_CHECK(shell::parse_port(args[2]) == worker->port);
        FUZZ_CHECK(worker->token == args[3]);
        FUZZ_CHECK(worker->cli_args == std::vector<std::string>(args.begin() + 4, args.end()));
    } else if (const auto* update = std::get_if<shell::UpdateInstallerMode>(&mode)) {
        FUZZ_CHECK(installer && args.size() >= 3 && update->staging == args[2]);
        FUZZ_CHECK(update->shell_args == std::vector<std::string>(args.begin() + 3, args.end()));
    } else if (std::holds_alternative<shell::InvalidElevatedInvocation>(mode)) {
        FUZZ_CHECK((elevated && (args.size() < 4 || !shell::parse_port(args[2]))) ||
                   (installer && args.size() < 3));
    } else if (std::holds_alternative<shell::RelaunchHelperMode>(mode)) {
        FUZZ_CHECK(args.size() >= 2 && args[1] == shell::RELAUNCH_HELPER_FLAG);
    } else {
        FUZZ_CHECK(!elevated && !installer);
    }
    // Windows has no installer process: that line starts the shell there, every other line
    // plays the same role as here.
    const auto on_windows = shell::decide_process_mode(args, shell::ModeRules::windows);
    if (installer)
        FUZZ_CHECK(std::holds_alternative<shell::ShellMode>(on_windows));
    else
        FUZZ_CHECK(on_windows.index() == mode.index());
    // With lent rights only a line that names the worker gets past the entry.
    FUZZ_CHECK(shell::refuse_lent_rights(args, true).has_value() != elevated);
    (void)shell::has_background_flag(args);
    (void)shell::has_maintenance_exit_flag(args);
    return 0;
}

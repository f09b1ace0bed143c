#include "platform/win32/elevation.h"

#include <fmt/format.h>

#include "core/windows_quoting.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/win32/system_programs.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

std::vector<std::string> elevation_powershell_arguments(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& args) {
    return {"-NoProfile", "-NonInteractive", "-Command",
            core::elevation_powershell_script(from_wide(executable.native()), args)};
}

}  // namespace halvoran::platform::win32

namespace halvoran::platform {

std::expected<ElevatedCopyExit, std::string> run_elevated_copy(const std::filesystem::path& executable,
                                                               const std::vector<std::string>& args) {
    auto powershell = win32::powershell_program();
    if (!powershell) return std::unexpected(powershell.error());
    ChildSpec spec;
    spec.program = *powershell;
    spec.args = win32::elevation_powershell_arguments(executable, args);
    // An empty standard input: PowerShell must never wait for someone to type.
    spec.input = std::string();
    // No deadline: the user may take as long as they like at the prompt.
    auto run = run_child(spec);
    if (!run) {
        return std::unexpected(fmt::format("cannot start {}: {}",
                                           win32::from_wide(spec.program.native()), run.error().message));
    }
    ElevatedCopyExit exit;
    exit.code = run->exit.code;
    exit.output = decode_utf8_lossy(run->stdout_bytes) + decode_utf8_lossy(run->stderr_bytes);
    exit.declined = core::powershell_prompt_declined(run->exit.code, exit.output);
    return exit;
}

// Program Files and every folder the installer makes below it can be changed by administrators
// only (its inherited access list gives users read and execute), so there is no owner to check
// as on Linux: being under the canonical Program Files folder is the proof.
std::vector<uint32_t> administrator_owners() { return {}; }

std::expected<void, std::string> check_administrator_owned(const std::filesystem::path&,
                                                           std::span<const uint32_t>) {
    return {};
}

// The token alone proves the reply. On Linux every user can read every command line, the
// prompt's and so the token among them, hence the check of who owns the peer's socket there.
// On Windows only processes of the same user (or administrators) can read another process's
// command line, and those can already act as this user in every other way.
bool is_loopback_peer_owned_by(uint32_t, uint16_t, uint16_t, std::span<const uint32_t>) {
    return true;
}

}  // namespace halvoran::platform

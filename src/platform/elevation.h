// Administrator rights from the system: the consent prompt that starts a program elevated, and
// the facts that decide whether this installation may ask for it: where per-machine installs
// live, who must own them, and who holds the far end of a loopback connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace halvoran::platform {

// Linux: the exit code with which pkexec reports that the user dismissed its dialog.
inline constexpr int PROMPT_DISMISSED_EXIT_CODE = 126;

struct ElevatedCopyExit {
    std::optional<int32_t> code;  // absent when a signal ended it
    bool declined = false;        // the user dismissed the consent prompt
    // What the prompt program itself printed: its standard output, then its standard error,
    // invalid UTF-8 replaced by U+FFFD.
    std::string output;
};

// Blocking: starts `executable` with `args`, as an argument vector, with administrator rights
// through the system's consent prompt, and waits until it has ended, however long the user and
// the program take. Fails with the system's text when the prompt program cannot be run.
std::expected<ElevatedCopyExit, std::string> run_elevated_copy(
    const std::filesystem::path& executable, const std::vector<std::string>& args);

// The fully resolved path that the file system reports for the open file or folder: every
// link followed (on Windows junctions too), as an ordinary absolute path ("C:\..." or
// "\\server\share\...", never the extended-length "\\?\" form that Windows reports). The
// error carries the system's code and text.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);

// The folder that per-machine installations live under, as configured (not resolved).
std::expected<std::filesystem::path, std::string> machine_install_root();

// The users (POSIX user ids) that may own a per-machine installation and every folder above it,
// and the far end of an elevated copy's loopback connection: root alone, except in test builds.
std::vector<uint32_t> administrator_owners();

// Nothing when the resolved path `canonical` and every folder above it up to "/" belong to one
// of `owners` and cannot be written by their group or by others: whatever runs elevated from
// there can then be changed only by an administrator. Otherwise the first offender and why.
std::expected<void, std::string> check_administrator_owned(const std::filesystem::path& canonical,
                                                           std::span<const uint32_t> owners);

// Whether the connection that reached our listener on 127.0.0.1:`listener_port` from
// `peer_address`:`peer_port` (IPv4, host order) comes from a socket that one of `owners` still
// holds open. A socket that has been closed no longer has an owner and never counts.
bool is_loopback_peer_owned_by(uint32_t peer_address, uint16_t peer_port, uint16_t listener_port,
                               std::span<const uint32_t> owners);

}  // namespace halvoran::platform

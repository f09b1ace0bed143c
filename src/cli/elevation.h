// Administrator actions: the only vectors that may run elevated, and the launcher that starts
// this executable's elevated copy through the system's consent prompt and takes the copy's
// answer from a loopback connection that begins with a one-time token.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/install_check.h"
#include "platform/elevation.h"
#include "services/result_records.h"

namespace halvoran::cli {

// The only vectors that may run elevated, matched whole, element by element: each row's elements
// are separated by single spaces, and an element lists the words it accepts separated by "|".
inline constexpr std::array<std::string_view, 9> ELEVATION_ALLOW_LIST = {
    "connect",
    "disconnect",
    "connect --restart",
    "network off|tun|proxy",
    "autostart on|off",
    "uninstall --yes",
    "desktop-service handoff",
    "desktop-cli-link install|remove",
    "autostart on|off --force",
};

inline constexpr uint64_t ELEVATED_DISCONNECT_DEADLINE_MS = 180000;
inline constexpr size_t ELEVATION_TOKEN_BYTES = 32;
inline constexpr std::chrono::seconds ELEVATED_REPLY_READ_TIMEOUT_SECS{1};
// The most reply text that is sent and taken: an action's output is a few lines; this bounds
// what a connection can make the shell hold.
inline constexpr size_t ELEVATED_REPLY_MAX_BYTES = 1024 * 1024; /* 1 MiB */

// Nothing when the whole vector is one of the list's; otherwise "refusing to elevate `{}`".
std::expected<void, std::string> check_elevation_allow_list(const std::vector<std::string>& args);
// "refusing to elevate `{}`" naming the vector joined by single spaces.
std::string refuse_elevation(const std::vector<std::string>& args);

// 32 bytes from the system's random generator as 64 lowercase hexadecimal digits.
std::string make_elevation_token();
// 64 characters, each an ASCII digit or a letter "a" to "f" or "A" to "F".
bool is_well_formed_token(std::string_view token);

// What one connection sent, read whole: the reply after its first line feed when the part
// before it is `token` (compared in constant time); none otherwise.
std::optional<std::string_view> reply_for_token(std::string_view received, std::string_view token);

// At most `max_bytes` of `text`, cut before a character, never inside one.
std::string_view cut_at_character(std::string_view text, size_t max_bytes);
// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The answer for the web UI from how the elevated copy ended and the reply it left, if any.
core::ElevatedRunResult map_elevated_outcome(const platform::ElevatedCopyExit& exit,
                                             const std::optional<std::string>& reply);

// Everything an elevation takes from the machine; tests replace parts of it.
struct ElevationSystem {
    std::function<std::expected<MachineInstall, std::string>()> check_install;
    std::function<std::expected<std::string, std::string>()> state_directory;
    std::function<std::expected<platform::ElevatedCopyExit, std::string>(
        const std::filesystem::path& executable, const std::vector<std::string>& args)>
        run_copy;
    // Whether the connection from `peer_address`:`peer_port` to our listener comes from the
    // elevated copy's side, judged by who owns the peer's socket.
    std::function<bool(uint32_t peer_address, uint16_t peer_port, uint16_t listener_port)>
        trusted_peer;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};
// This machine's: the install check, the state directory beside the executable, the platform's
// consent prompt, sockets owned by the administrator.
ElevationSystem machine_elevation_system();

// Blocking, the whole `run_elevated` command: allow-list, the Disconnect deadline, the install
// check, the state directory, the elevated copy and its answer. Never fails: every failure is a
// result with status "error".
core::ElevatedRunResult run_elevated(const std::vector<std::string>& args,
                                     const ElevationSystem& system);
core::ElevatedRunResult run_elevated(const std::vector<std::string>& args);

// Blocking: appends "--state" and the user's state directory, then launches.
core::ElevatedRunResult run_elevated_action(std::vector<std::string> vector,
                                            const ElevationSystem& system);
// Blocking: the install check again, the listener, the token, the copy and its reply.
core::ElevatedRunResult launch_elevated_copy(const std::vector<std::string>& vector,
                                             const ElevationSystem& system);

}  // namespace halvoran::cli

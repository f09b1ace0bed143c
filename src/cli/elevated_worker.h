// The elevated worker mode: the copy of the shell that the consent prompt started with
// administrator rights. It trusts nothing it was given: it checks the arguments against the
// elevation allow-list and the installation again, runs the command-line program once, and
// sends the program's merged output back over one loopback connection that begins with the
// token. No window, no application, no log, no preferences.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::cli {

// After sending, the worker holds its end open until the shell has closed its own (at most this
// long): the shell trusts a reply only from a socket that an administrator still holds, and
// the kernel forgets the owner of a socket once it is closed.
inline constexpr std::chrono::seconds ELEVATED_REPLY_LINGER{5};

// Nothing when the arguments have the form the launcher builds: an allowed vector, for a
// Disconnect the not-after time, then "--state" and a usable directory. Otherwise the refusal.
std::expected<void, std::string> check_worker_arguments(const std::vector<std::string>& args);

// One connection to 127.0.0.1:`port`: the token, a line feed, then `text` (at most the reply
// limit of it). Sends nothing when the token is not 64 hexadecimal digits; never fails.
void send_elevated_reply(uint16_t port, std::string_view token, std::string_view text);

// Returns the process exit code: 2 for refused arguments, 1 when the install check fails or the
// program cannot be run, else the program's own code.
int run_elevated_worker(uint16_t port, const std::string& token,
                        const std::vector<std::string>& cli_args);

}  // namespace halvoran::cli

// The tunnel boot service ("automatic connection after a restart") on Linux: read from the
// command-line program's "autostart status --json", changed by an elevated "autostart on|off"
// (with "--force" when another installation held it), answered as `AutostartState`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result_records.h"

namespace halvoran::cli {

// A status query that hangs must not hold a Settings row for long.
inline constexpr std::chrono::milliseconds BOOT_SERVICE_QUERY_LIMIT{15000};
inline constexpr std::string_view BOOT_SERVICE_DECLINED_TEXT =
    "Administrator access was declined — nothing changed.";
inline constexpr std::string_view BOOT_SERVICE_FAILED_TEXT =
    "Something went wrong — run Diagnostics.";

// The record in the `data` member of the program's answer. Members of the wrong type or that are
// missing take their defaults; anything but one JSON document with an object `data` is refused.
std::expected<core::AutostartState, std::string> read_autostart_state(std::string_view output);

// Blocking: runs "autostart status --json" with the program beside the executable.
std::expected<core::AutostartState, std::string> query_boot_service();
std::expected<core::AutostartState, std::string> query_boot_service(
    const std::filesystem::path& executable_dir, std::chrono::milliseconds limit);

// The vector the elevated copy runs for a change.
std::vector<std::string> boot_service_change_args(bool enabled, bool force);

// Runs one vector elevated and answers the `ElevatedRunResult`.
using ElevatedRunner = std::function<core::ElevatedRunResult(const std::vector<std::string>& args)>;
using BootServiceQuery = std::function<std::expected<core::AutostartState, std::string>()>;

// Blocking: the change through `elevate`, then the state read back. "denied" and "error" reject
// with the texts the Settings row shows.
std::expected<core::AutostartState, std::string> change_boot_service(
    bool enabled, bool force, const ElevatedRunner& elevate, const BootServiceQuery& query);

}  // namespace halvoran::cli

// The new shell's side of an update: the two commands through which the web UI learns of a
// pending tunnel hand-off and reports its end. Both run on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/result_records.h"

namespace halvoran::updater {

inline constexpr std::string_view INVALID_HANDOFF_OUTCOME =
    "invalid desktop update handoff outcome";
// The cap on a hand-off file read; ours are under 200 bytes.
inline constexpr size_t HANDOFF_READ_MAX_BYTES = 64 * 1024; /* 64 KiB */

// The compiled-in version as the hand-offs compare it ("0.2.193").
std::string_view running_version();

// desktop_update_handoff: a valid update hand-off at `path` answers recovering with its target
// and stays on disk (a reloaded page resumes the recovery); anything else is deleted and answers
// not recovering. Never fails.
core::DesktopUpdateHandoffStatus read_update_handoff_status(
    const std::expected<std::filesystem::path, std::string>& path, std::string_view running_version,
    uint64_t now_unix);

// desktop_update_handoff_complete: "restored", "signed-out" or "expired" exactly; the file is
// deleted (a missing one is fine) and the outcome logged.
std::expected<void, std::string> complete_update_handoff(
    std::string_view outcome, const std::expected<std::filesystem::path, std::string>& path);

}  // namespace halvoran::updater

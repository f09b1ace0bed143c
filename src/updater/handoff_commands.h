// The new shell's side of an update: the two commands through which the web UI learns of a
// pending tunnel hand-off and reports its end, and the restore of the main window from the
// window hand-off that set-up consumed. All of it runs on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result_records.h"
#include "updater/handoff_files.h"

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

// Puts the main window back as the record describes. With a tray, a window that was neither
// shown nor minimised stays hidden and is not even created. Never centres; a restored position
// keeps later presentations from centring.
void restore_window_after_update(const DesktopUpdateWindowHandoff& record, bool tray_built);

}  // namespace halvoran::updater

/*
 * Reports a pending update hand-off and removes its file once the outcome is known. The file is
 * the only state the two commands share, so the answer can be repeated until one of them deletes
 * it. Reading turns failures into "not recovering", while completion returns them to the caller.
 */
#include "updater/handoff_commands.h"

#include <system_error>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "core/shell_log.h"
#include "services/handoff_files.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;

bool known_outcome(std::string_view outcome) {
    return outcome == "restored" || outcome == "signed-out" || outcome == "expired";
}

}  // namespace

std::string_view running_version() {
    return HALVORAN_VERSION_TEXT;
}

core::DesktopUpdateHandoffStatus read_update_handoff_status(
    const std::expected<fs::path, std::string>& path, std::string_view version, uint64_t now_unix) {
    core::DesktopUpdateHandoffStatus status;
    if (!path) return status;
    auto bytes = core::read_regular_file(*path, HANDOFF_READ_MAX_BYTES);
    if (bytes) {
        auto record = core::parse_update_handoff(*bytes);
        if (record && core::update_handoff_is_valid(*record, version, now_unix)) {
            core::log_event(
                "info", "update.handoff_active",
                fmt::format("desktop update handoff active target={}", record->target_version));
            status.recovering = true;
            status.target_version = record->target_version;
            return status;
        }
    }
    // Reached when the read, the parse or the validity check fails, so an unreadable file goes
    // too. The error code keeps a failed removal from throwing; the next call then judges the file
    // again.
    std::error_code ec;
    fs::remove(*path, ec);
    return status;
}

std::expected<void, std::string> complete_update_handoff(
    std::string_view outcome, const std::expected<fs::path, std::string>& path) {
    // Checked before the path, so an unknown word such as "Restored" leaves the hand-off pending.
    if (!known_outcome(outcome)) return std::unexpected(std::string(INVALID_HANDOFF_OUTCOME));
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);  // false without an error when there is no file
    // Returning here keeps the completion event out of the log when the removal failed.
    if (ec) return std::unexpected(ec.message());
    core::log_event("info", "update.handoff_completed",
                    fmt::format("desktop update handoff completed outcome={}", outcome));
    return {};
}

}  // namespace halvoran::updater

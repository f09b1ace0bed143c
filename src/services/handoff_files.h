// The two small files that carry what a shell knew across its own replacement: the update
// hand-off (the tunnel is to be restored once the new version runs) and the window hand-off (how
// the main window looked, so the next shell's set-up can put it back; the watchdog's shell
// restart writes the same record with the origin "recovery"). Strict readers, atomic writers, the
// validity rule, and the window hand-off's one-time consumption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::core {

inline constexpr std::string_view UPDATE_HANDOFF_FILE = "desktop-update-handoff.json";
inline constexpr std::string_view WINDOW_HANDOFF_FILE = "desktop-update-window.json";
inline constexpr std::string_view UPDATE_HANDOFF_SCHEMA = "halvoran.desktop-update-handoff/v1";
inline constexpr std::string_view WINDOW_HANDOFF_SCHEMA = "halvoran.desktop-update-window/v1";
inline constexpr std::string_view WINDOW_HANDOFF_ORIGIN_RECOVERY = "recovery";
inline constexpr uint64_t HANDOFF_MAX_AGE_SECS = 1'800;
inline constexpr uint64_t HANDOFF_CLOCK_SKEW_SECS = 60;

struct DesktopUpdateHandoff {
    std::string schema;
    std::string target_version;
    uint64_t created_unix = 0;
};

struct DesktopUpdateWindowHandoff {
    std::string schema;
    std::string target_version;
    uint64_t created_unix = 0;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::optional<int32_t> x;
    std::optional<int32_t> y;
    std::optional<std::string> origin;
};

struct HandoffWindowPosition {
    int32_t x = 0;
    int32_t y = 0;
};

// What the window looked like, as the writer captured it.
struct WindowHandoffState {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    std::optional<HandoffWindowPosition> position;
};

// "<config>/desktop-update-handoff.json" and "<config>/desktop-update-window.json"; the errors
// are "Halvoran could not locate its update handoff" and "… its update window handoff".
std::expected<std::filesystem::path, std::string> update_handoff_path(
    const std::optional<std::filesystem::path>& config_dir);
std::expected<std::filesystem::path, std::string> window_handoff_path(
    const std::optional<std::filesystem::path>& config_dir);
// The same for this process's configuration directory.
std::expected<std::filesystem::path, std::string> update_handoff_path();
std::expected<std::filesystem::path, std::string> window_handoff_path();

// Compact JSON, keys in the record's order, written through a temporary file named after the
// process and a per-process counter (so the install flow and the watchdog never share one),
// flushed and renamed over the target. No backup of the previous file is kept.
std::expected<void, std::string> write_update_handoff(const std::filesystem::path& target,
                                                      std::string_view target_version,
                                                      uint64_t created_unix);
std::expected<void, std::string> write_window_handoff(const std::filesystem::path& target,
                                                      std::string_view target_version,
                                                      uint64_t created_unix,
                                                      const WindowHandoffState& state,
                                                      std::optional<std::string_view> origin);

// The records as a reader sees them: unknown keys skipped; a repeated key, a wrong type, a
// missing required key or anything but white space after the object refused. A missing optional
// key and null both read as absent. The error texts are for logs and tests only.
std::expected<DesktopUpdateHandoff, std::string> parse_update_handoff(std::string_view bytes);
std::expected<DesktopUpdateWindowHandoff, std::string> parse_window_handoff(std::string_view bytes);

// The validity rule: the exact schema, the running version exactly, written at most 60 seconds
// ahead of `now_unix` and at most 1,800 seconds before it; for the window record, x and y both
// present or both absent.
bool update_handoff_is_valid(const DesktopUpdateHandoff& record, std::string_view running_version,
                             uint64_t now_unix);
bool window_handoff_is_valid(const DesktopUpdateWindowHandoff& record,
                             std::string_view running_version, uint64_t now_unix);

// Takes the window hand-off away (renamed to a name of this process first, so of several shells
// exactly one can have it), reads it, deletes it, and answers the record when it was valid.
// Anything but a regular file at `target` is left where it is, and logged. Never fails: every
// problem reads as no record.
std::optional<DesktopUpdateWindowHandoff> consume_window_handoff(
    const std::filesystem::path& target, std::string_view running_version, uint64_t now_unix);

}  // namespace halvoran::core

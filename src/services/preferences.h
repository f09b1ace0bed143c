// The user's shell-side choices in "desktop-preferences.json" in the configuration directory,
// and the process-wide flags mirrored from them. Reading never fails (the file, its backup, the
// defaults); every load–change–save runs under one process-wide lock so no change is lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvoran::core {

inline constexpr std::string_view PREFERENCES_FILE_NAME = "desktop-preferences.json";
// The preferences are a few hundred bytes; a larger file is not one of ours.
inline constexpr std::size_t PREFERENCES_MAX_BYTES = 1024 * 1024; /* 1 MiB */
inline constexpr std::string_view CONFIG_DIR_UNKNOWN =
    "the application configuration directory could not be determined";

struct DesktopPreferences {
    uint32_t window_residency_notice_version = 0;
    std::string language = "system";
    std::string effective_locale = "en";
    bool plain_terminal = false;
    bool show_in_dock = true;

    bool operator==(const DesktopPreferences&) const = default;
};

// Process-wide flags. 1 when the language in effect is Simplified Chinese.
inline std::atomic<bool> ui_locale_zh{false};
inline std::atomic<bool> plain_terminal_flag{false};
inline std::atomic<bool> show_in_dock_flag{true};

DesktopPreferences default_preferences();

// The strict reader: one JSON object (or the values as an array in field order) with nothing
// but white space around it, every key optional, unknown keys skipped; a repeated key, a wrong
// type, an out-of-range version or a leading byte order mark fails.
std::expected<DesktopPreferences, std::string> parse_preferences(std::string_view text);

// Pretty JSON with two-space indentation, keys in field order, no final line feed.
std::string write_preferences(const DesktopPreferences& preferences);

// `config_dir`/desktop-preferences.json, and its backup "….json.bak".
std::filesystem::path preferences_path(const std::filesystem::path& config_dir);
std::filesystem::path preferences_backup_path(const std::filesystem::path& preferences_file);
// The same in the platform's configuration directory.
std::expected<std::filesystem::path, std::string> preferences_path();

// The file, else its backup, else the defaults. Writes nothing.
DesktopPreferences load_preferences(const std::filesystem::path& config_dir);
DesktopPreferences load_preferences();  // the platform directory; the defaults without one

// The atomic write with the "json.bak" backup held while the new file moves into place.
std::expected<void, std::string> save_preferences(const std::filesystem::path& config_dir,
                                                  const DesktopPreferences& preferences);
std::expected<void, std::string> save_preferences(const DesktopPreferences& preferences);

// Load, change and save under the process-wide preferences lock. `change` edits the loaded
// record and answers whether it needs saving. Answers the changed record, or the save's error.
using PreferencesChange = std::function<bool(DesktopPreferences&)>;
std::expected<DesktopPreferences, std::string> update_preferences(
    const std::filesystem::path& config_dir, const PreferencesChange& change);

// The body of `set_plain_terminal`: saves the choice, then sets plain_terminal_flag. On failure
// ("saving desktop preference: …") the flag is left as it was.
std::expected<void, std::string> store_plain_terminal(const std::filesystem::path& config_dir,
                                                      bool plain);
std::expected<void, std::string> store_plain_terminal(bool plain);

}  // namespace halvoran::core

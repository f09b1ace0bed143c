#include "services/preferences.h"
#include "core/strict_json.h"

#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "platform/paths.h"

namespace halvoran::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serialises every load–change–save of this process, so two commands changing different fields
// cannot lose each other's change, and two saves never share the temporary file. Never
// destroyed: a detached task may still save during exit.
std::mutex& preferences_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::expected<uint32_t, std::string> read_version(const json& value) {
    if (!value.is_number_unsigned()) return std::unexpected("version is not an unsigned integer");
    const auto number = value.get<uint64_t>();
    if (number > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected("version is out of range");
    }
    return static_cast<uint32_t>(number);
}

std::expected<std::string, std::string> read_text(const json& value, std::string_view key) {
    if (!value.is_string()) return std::unexpected(fmt::format("{} is not a text", key));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_flag(const json& value, std::string_view key) {
    if (!value.is_boolean()) return std::unexpected(fmt::format("{} is not a boolean", key));
    return value.get<bool>();
}

// Field `index` in declaration order, as the array form numbers them.
std::expected<void, std::string> read_field(DesktopPreferences& out, std::size_t index,
                                            const json& value) {
    switch (index) {
        case 0: {
            auto v = read_version(value);
            if (!v) return std::unexpected(v.error());
            out.window_residency_notice_version = *v;
            return {};
        }
        case 1: {
            auto v = read_text(value, "language");
            if (!v) return std::unexpected(v.error());
            out.language = std::move(*v);
            return {};
        }
        case 2: {
            auto v = read_text(value, "effective_locale");
            if (!v) return std::unexpected(v.error());
            out.effective_locale = std::move(*v);
            return {};
        }
        case 3: {
            auto v = read_flag(value, "plain_terminal");
            if (!v) return std::unexpected(v.error());
            out.plain_terminal = *v;
            return {};
        }
        case 4: {
            auto v = read_flag(value, "show_in_dock");
            if (!v) return std::unexpected(v.error());
            out.show_in_dock = *v;
            return {};
        }
        default:
            return std::unexpected("too many values");
    }
}

constexpr std::string_view FIELD_KEYS[] = {"window_residency_notice_version", "language",
                                           "effective_locale", "plain_terminal", "show_in_dock"};

// Only a regular file counts as a previous copy worth keeping as the backup.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// Something at `path` that is not a regular file once links are followed: a FIFO, a device, a
// directory or a link to one. The shell never makes these, so the user did, and a save neither
// replaces nor deletes it.
bool is_special_entry(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return fs::exists(status) && !fs::is_regular_file(status);
}

DesktopPreferences load_unlocked(const fs::path& config_dir) {
    const auto path = preferences_path(config_dir);
    for (const auto& candidate : {path, preferences_backup_path(path)}) {
        // A special file, or one past the cap, is unreadable like any other.
        auto bytes = read_regular_file(candidate, PREFERENCES_MAX_BYTES);
        if (!bytes) continue;
        if (auto parsed = parse_preferences(*bytes)) return *parsed;
    }
    return default_preferences();
}

std::expected<void, std::string> save_unlocked(const fs::path& config_dir,
                                               const DesktopPreferences& preferences) {
    if (config_dir.empty()) return std::unexpected("desktop preferences path has no parent");
    const auto path = preferences_path(config_dir);
    const auto backup = preferences_backup_path(path);
    if (auto made = create_private_directories(config_dir); !made) {
        return std::unexpected(made.error());
    }
    for (const auto& entry : {path, backup}) {
        if (is_special_entry(entry)) {
            return std::unexpected(
                fmt::format("{}: {}", path_text(entry.filename()), NOT_A_REGULAR_FILE));
        }
    }
    std::string bytes;
    try {
        bytes = write_preferences(preferences);
    } catch (const json::exception& e) {
        return std::unexpected(e.what());
    }
    auto tmp = write_temporary_file(path, bytes);
    if (!tmp) return std::unexpected(tmp.error());

    // With no target, a backup left by an interrupted save is the only good copy: it stays
    // until the new file is in place.
    const bool had_target = is_file(path);
    if (had_target) {
        std::error_code ignored;
        fs::remove(backup, ignored);
        if (auto moved = rename_file(path, backup); !moved) return std::unexpected(moved.error());
    }
    if (auto placed = rename_file(*tmp, path); !placed) {
        if (had_target) (void)rename_file(backup, path);
        return std::unexpected(placed.error());
    }
    std::error_code ignored;
    fs::remove(backup, ignored);
    return {};
}

}  // namespace

DesktopPreferences default_preferences() {
    return DesktopPreferences{};
}

std::expected<DesktopPreferences, std::string> parse_preferences(std::string_view text) {
    // The JSON library passes over a leading UTF-8 byte order mark by itself. Only white space
    // may surround the document, and a mark is not white space: such a file is unreadable like
    // any other, and the backup or the defaults count.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("not valid JSON");
    auto document = parse_without_repeated_keys(text);
    if (!document) return std::unexpected(document.error());
    DesktopPreferences out = default_preferences();
    if (document->is_array()) {
        for (std::size_t i = 0; i < document->size(); ++i) {
            if (auto read = read_field(out, i, (*document)[i]); !read) {
                return std::unexpected(read.error());
            }
        }
        return out;
    }
    if (!document->is_object()) return std::unexpected("not an object");
    for (std::size_t i = 0; i < std::size(FIELD_KEYS); ++i) {
        const auto it = document->find(FIELD_KEYS[i]);
        if (it == document->end()) continue;
        if (auto read = read_field(out, i, *it); !read) return std::unexpected(read.error());
    }
    return out;
}

std::string write_preferences(const DesktopPreferences& preferences) {
    nlohmann::ordered_json document;
    document["window_residency_notice_version"] = preferences.window_residency_notice_version;
    document["language"] = preferences.language;
    document["effective_locale"] = preferences.effective_locale;
    document["plain_terminal"] = preferences.plain_terminal;
    document["show_in_dock"] = preferences.show_in_dock;
    return document.dump(2);
}

fs::path preferences_path(const fs::path& config_dir) {
    return config_dir / path_from_text(PREFERENCES_FILE_NAME);
}

fs::path preferences_backup_path(const fs::path& preferences_file) {
    auto backup = preferences_file;
    backup.replace_extension(".json.bak");
    return backup;
}

std::expected<fs::path, std::string> preferences_path() {
    auto dir = platform::app_config_dir();
    if (!dir) return std::unexpected(std::string(CONFIG_DIR_UNKNOWN));
    return preferences_path(*dir);
}

DesktopPreferences load_preferences(const fs::path& config_dir) {
    std::lock_guard lock(preferences_mutex());
    return load_unlocked(config_dir);
}

DesktopPreferences load_preferences() {
    auto dir = platform::app_config_dir();
    return dir ? load_preferences(*dir) : default_preferences();
}

std::expected<void, std::string> save_preferences(const fs::path& config_dir,
                                                  const DesktopPreferences& preferences) {
    std::lock_guard lock(preferences_mutex());
    return save_unlocked(config_dir, preferences);
}

std::expected<void, std::string> save_preferences(const DesktopPreferences& preferences) {
    auto dir = platform::app_config_dir();
    if (!dir) return std::unexpected(std::string(CONFIG_DIR_UNKNOWN));
    return save_preferences(*dir, preferences);
}

std::expected<DesktopPreferences, std::string> update_preferences(const fs::path& config_dir,
                                                                  const PreferencesChange& change) {
    std::lock_guard lock(preferences_mutex());
    auto preferences = load_unlocked(config_dir);
    if (change(preferences)) {
        if (auto saved = save_unlocked(config_dir, preferences); !saved) {
            return std::unexpected(saved.error());
        }
    }
    return preferences;
}

std::expected<void, std::string> store_plain_terminal(const fs::path& config_dir, bool plain) {
    auto updated = update_preferences(config_dir, [plain](DesktopPreferences& preferences) {
        preferences.plain_terminal = plain;
        return true;
    });
    if (!updated) {
        return std::unexpected(fmt::format("saving desktop preference: {}", updated.error()));
    }
    plain_terminal_flag.store(plain);
    return {};
}

std::expected<void, std::string> store_plain_terminal(bool plain) {
    auto dir = platform::app_config_dir();
    if (!dir) return std::unexpected(std::string(CONFIG_DIR_UNKNOWN));
    return store_plain_terminal(*dir, plain);
}

}  // namespace halvoran::core

// The login item on Linux desktops: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/com.halvoran.desktop.desktop" whose Exec line starts the running
// executable, quoted for the desktop-entry format, with the launch argument.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/login_item.h"
#include "platform/paths.h"

namespace halvoran::platform::posix {

inline constexpr std::string_view AUTOSTART_ENTRY_NAME = "com.halvoran.desktop.desktop";

// One argument of an Exec line: always in double quotes, with '"', '`', '$' and '\' escaped by
// a backslash, then the value-level escape of desktop entries (each backslash doubled) and "%"
// written "%%" so it is never read as a field code. Control characters cannot be written.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// The whole entry, or why it cannot be written.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable,
                                                              std::string_view name,
                                                              std::string_view launch_argument);

// An entry counts as enabled unless it is hidden or switched off for the session.
bool autostart_entry_enabled(std::string_view text);

// "$XDG_CONFIG_HOME/autostart/…" with the same fallbacks as the application directories.
std::optional<std::filesystem::path> autostart_entry_path(const EnvironmentLookup& env);

class XdgLoginItem final : public LoginItemService {
public:
    XdgLoginItem(std::string name, std::string launch_argument,
                 std::function<std::optional<std::filesystem::path>()> entry_path,
                 std::function<std::filesystem::path()> executable);
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    std::expected<bool, std::string> is_enabled() override;
    std::expected<void, std::string> normalize() override;

private:
    std::expected<std::filesystem::path, std::string> path() const;
    std::expected<void, std::string> write_entry();

    std::string name_;
    std::string launch_argument_;
    std::function<std::optional<std::filesystem::path>()> entry_path_;
    std::function<std::filesystem::path()> executable_;
};

// The service for this process: its environment and its own executable.
LoginItemService* xdg_login_item(std::string_view name, std::string_view launch_argument);

}  // namespace halvoran::platform::posix

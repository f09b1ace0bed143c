#include "platform/posix/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/regular_file.h"
#include "platform/process_info.h"

namespace halvoran::platform::posix {
namespace fs = std::filesystem;

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::unexpected(std::string("the path holds a control character, which an autostart entry cannot start"));
        switch (c) {
            // Escaped for the Exec key (one backslash), then every backslash doubled for the
            // string value that holds the key.
            case '"':
                quoted += "\\\\\"";
                break;
            case '`':
                quoted += "\\\\`";
                break;
            case '$':
                quoted += "\\\\$";
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& executable,
                                                              std::string_view name,
                                                              std::string_view launch_argument) {
    if (executable.empty() || !executable.is_absolute())
        return std::unexpected(std::string("the running executable's path is unknown"));
    auto program = quote_exec_argument(executable.string());
    if (!program) return std::unexpected(program.error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={} {}\n"
        "Terminal=false\n"
        "NoDisplay=false\n"
        "Hidden=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, *program, launch_argument);
}

bool autostart_entry_enabled(std::string_view text) {
    bool in_main_group = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
        } else if (in_main_group) {
            if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::optional<fs::path> autostart_entry_path(const EnvironmentLookup& env) {
    auto dirs = resolve_xdg_directories(env);
    if (!dirs.config) return std::nullopt;
    return dirs.config->parent_path() / "autostart" / std::string(AUTOSTART_ENTRY_NAME);
}

XdgLoginItem::XdgLoginItem(std::string name, std::string launch_argument,
                           std::function<std::optional<fs::path>()> entry_path,
                           std::function<fs::path()> executable)
    : name_(std::move(name)),
      launch_argument_(std::move(launch_argument)),
      entry_path_(std::move(entry_path)),
      executable_(std::move(executable)) {}

std::expected<fs::path, std::string> XdgLoginItem::path() const {
    auto path = entry_path_ ? entry_path_() : std::nullopt;
    if (!path) return std::unexpected(std::string("the autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME is set"));
    return *path;
}

std::expected<void, std::string> XdgLoginItem::write_entry() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    auto text = autostart_entry_text(executable_ ? executable_() : fs::path(), name_, launch_argument_);
    if (!text) return std::unexpected(text.error());
    return core::write_file_atomically(*target, *text);
}

std::expected<void, std::string> XdgLoginItem::enable() { return write_entry(); }

std::expected<void, std::string> XdgLoginItem::normalize() { return write_entry(); }

std::expected<void, std::string> XdgLoginItem::disable() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    if (::unlink(target->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("cannot remove {}: {}", target->string(), std::strerror(errno)));
    return {};
}

std::expected<bool, std::string> XdgLoginItem::is_enabled() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    const auto status = fs::symlink_status(*target, ec);
    if (ec || status.type() == fs::file_type::not_found) return false;
    auto text = core::read_regular_file(*target, 64 * 1024);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", target->string(), text.error()));
    return autostart_entry_enabled(*text);
}

LoginItemService* xdg_login_item(std::string_view name, std::string_view launch_argument) {
    static auto* service = new XdgLoginItem(
        std::string(name), std::string(launch_argument),
        [] {
            return autostart_entry_path([](std::string_view key) -> std::optional<std::string> {
                const char* value = std::getenv(std::string(key).c_str());
                if (value == nullptr) return std::nullopt;
                return std::string(value);
            });
        },
        [] { return executable_path(); });
    return service;
}

}  // namespace halvoran::platform::posix

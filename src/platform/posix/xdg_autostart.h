// The login item on Linux desktops: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/com.halvoran.desktop.desktop" whose Exec line starts the running
// executable, quoted for the desktop-entry format, with the launch argument; its TryExec names
// the same program, so that once the program is gone (the package purged) the desktop skips the
// entry instead of failing to start it at every login.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_item.h"
#include "platform/paths.h"

namespace halvoran::platform::posix {

inline constexpr std::string_view AUTOSTART_ENTRY_NAME = "com.halvoran.desktop.desktop";

// One argument of an Exec line: always in double quotes, with '"', '`', '$' and '\' escaped by
// a backslash, then the value-level escape of desktop entries (each backslash doubled; tab, line
// feed and carriage return as "\t", "\n" and "\r") and "%" written "%%" so it is never read as a
// field code. Other control characters cannot be written: the format has no escape for them and
// holds none as they are.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// A string value of a desktop entry: "\", " ", tab, line feed and carriage return written as
// their escapes "\\", "\s", "\t", "\n" and "\r".
std::string desktop_string_value(std::string_view text);

// Why desktop sessions could not start the program at `path` from an autostart entry; none when
// they can. Found by trying each character with the launchers of Debian's desktops: GLib's (it
// looks the program up before it turns "%%" into "%", and finds no Exec line in text that is not
// UTF-8) and systemd's autostart generator, which starts the entries of GNOME and KDE sessions
// and takes one more backslash away than GLib does, so no spelling of one serves both. Control
// characters other than tab, line feed and carriage return the format cannot hold.
std::optional<std::string> autostart_program_refusal(std::string_view path);

// The whole entry, or why it cannot be written (autostart_program_refusal's reason among them).
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& executable,
                                                              std::string_view name,
                                                              std::string_view launch_argument);

// What the login item needs from an autostart entry's main group, as a desktop-entry reader
// gives it.
struct AutostartEntry {
    // The Exec line split into its arguments (quotes and escapes removed; field codes such as
    // "%%" are left as written).
    std::vector<std::string> exec;
    bool hidden = false;
    bool autostart_enabled = true;  // X-GNOME-Autostart-enabled
    // The TryExec key's program, escapes removed; empty when there is none.
    std::string try_exec;
};

// None when the text is not a desktop entry with an Exec line in its main group. Reading one
// takes the desktop's own parser (GLib's key-file reader), which only the GTK backend links: it
// installs its reader at start-up, and tests hand theirs to XdgLoginItem.
using AutostartEntryReader = std::function<std::optional<AutostartEntry>(std::string_view text)>;
void install_autostart_entry_reader(std::optional<AutostartEntry> (*reader)(std::string_view));

// Whether the entry is this program's login item and switched on: neither hidden nor switched
// off for the session, and its Exec line starts `executable` with `launch_argument` among its
// arguments. Anyone may have put some other entry under our file name.
bool autostart_entry_is_ours(const AutostartEntry& entry, const std::filesystem::path& executable,
                             std::string_view launch_argument);

// "$XDG_CONFIG_HOME/autostart/…" with the same fallbacks as the application directories.
std::optional<std::filesystem::path> autostart_entry_path(const EnvironmentLookup& env);

class XdgLoginItem final : public LoginItemService {
public:
  XdgLoginItem(std::string name, std::string launch_argument,
               std::function<std::optional<std::filesystem::path>()> entry_path,
               std::function<std::filesystem::path()> executable, AutostartEntryReader read_entry);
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
    AutostartEntryReader read_entry_;
};

// The service for this process: its environment and its own executable.
LoginItemService* xdg_login_item(std::string_view name, std::string_view launch_argument);

}  // namespace halvoran::platform::posix

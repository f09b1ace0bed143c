/*
 * Writes, removes and recognises the desktop entry that starts the shell at login. Going out, the
 * executable's path is first checked for characters that sessions cannot handle, then escaped into
 * the entry's text and written to the autostart folder. Coming back, the file is read, parsed by a
 * reader that is installed separately, and compared with the current executable and launch
 * argument. XdgLoginItem ties both directions together through callbacks for the entry's path, the
 * executable and the parser, and asks them again on each operation instead of keeping their
 * answers.
 */
#include "platform/posix/xdg_autostart.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/log_scrub.h"
#include "core/regular_file.h"
#include "platform/process_info.h"

namespace halvoran::platform::posix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONTROL_CHARACTER_REFUSAL =
    "the shell's path holds a control character, which an autostart entry cannot hold";

// The string-value escape of a control character the format can write; none for the others.
std::optional<std::string_view> control_escape(char c) {
    switch (c) {
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        default:
            return std::nullopt;
    }
}

// Compared as unsigned: where char is signed, the bytes of a UTF-8 letter such as 0xC3 are
// negative and would pass for control characters.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (is_control(c)) {
            // Tab, line feed and carriage return take the value-level escape alone, with a single
            // backslash. They are handled before the switch so that this backslash is not doubled.
            const auto escape = control_escape(c);
            if (!escape) return std::unexpected(std::string(CONTROL_CHARACTER_REFUSAL));
            quoted += *escape;
            continue;
        }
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
            // One backslash becomes four: the Exec escape makes it two, and the string value
            // doubles each of those. In the same way a$b is written "a\\$b"; undoing the value
            // level leaves "a\$b", and undoing the quoting gives a$b again.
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

std::string desktop_string_value(std::string_view text) {
    // Every space, not only those at the ends: readers differ on white space around a value.
    std::string escaped;
    // The path /opt/my app becomes /opt/my\sapp. Quotes, "$" and "%" pass unchanged, since they
    // mean something only in an Exec line.
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == ' ')
            escaped += "\\s";
        else if (const auto escape = control_escape(c))
            escaped += *escape;
        else
            escaped += c;
    }
    return escaped;
}

std::optional<std::string> autostart_program_refusal(std::string_view path) {
    if (!core::is_valid_utf8(path))
        return "the shell's path is not UTF-8 text, which an autostart entry cannot hold";
    if (path.find('%') != std::string_view::npos)
        return "the shell's path holds \"%\", which desktop sessions cannot start from an "
               "autostart entry";
    if (path.find('\\') != std::string_view::npos)
        return "the shell's path holds a backslash, which desktop sessions do not all read alike "
               "in an autostart entry";
    // Refuses the same characters that quote_exec_argument cannot write, so a path that passes
    // here is also accepted there. The two have to stay in step.
    for (char c : path) {
        if (is_control(c) && !control_escape(c)) return std::string(CONTROL_CHARACTER_REFUSAL);
    }
    return std::nullopt;
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& executable,
                                                              std::string_view name,
                                                              std::string_view launch_argument) {
    if (executable.empty() || !executable.is_absolute())
        return std::unexpected(std::string("the running executable's path is unknown"));
    if (auto refusal = autostart_program_refusal(executable.native()))
        return std::unexpected(std::move(*refusal));
    auto program = quote_exec_argument(executable.native());
    if (!program) return std::unexpected(program.error());
    // The program appears twice in different spellings: Exec takes a quoted argument, while
    // TryExec is a plain string value in which quotes would become part of the file name. The name
    // and the launch argument go in as given, so callers must pass text that needs no escaping.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={} {}\n"
        "TryExec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=false\n"
        "Hidden=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, *program, launch_argument, desktop_string_value(executable.string()), APP_IDENTIFIER);
}

namespace {

// Null until a reader is installed. A plain function pointer rather than a std::function, so that
// it can be swapped and loaded atomically.
std::atomic<std::optional<AutostartEntry> (*)(std::string_view)> g_entry_reader{nullptr};

// An Exec argument as the desktop runs it: "%%" is a percent sign. Any other field code would
// be replaced by the launcher, so such an argument is never a plain path or flag.
std::optional<std::string> without_field_codes(std::string_view argument) {
    std::string plain;
    for (size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] != '%') {
            plain += argument[i];
            continue;
        }
        // "100%%" gives "100%", while "%u" or a lone "%" at the end gives none. None compares
        // unequal to every string, so callers can compare the result directly.
        if (i + 1 >= argument.size() || argument[i + 1] != '%') return std::nullopt;
        plain += '%';
        ++i;
    }
    return plain;
}

}  // namespace

void install_autostart_entry_reader(std::optional<AutostartEntry> (*reader)(std::string_view)) {
    g_entry_reader.store(reader);
}

// The program has to be the first argument, but the launch argument may stand anywhere after it,
// so an entry with extra arguments still counts. TryExec plays no part in the decision.
bool autostart_entry_is_ours(const AutostartEntry& entry, const fs::path& executable,
                             std::string_view launch_argument) {
    if (entry.hidden || !entry.autostart_enabled || entry.exec.empty()) return false;
    if (executable.empty() || without_field_codes(entry.exec.front()) != executable.string())
        return false;
    for (size_t i = 1; i < entry.exec.size(); ++i) {
        if (without_field_codes(entry.exec[i]) == launch_argument) return true;
    }
    return false;
}

std::optional<fs::path> autostart_entry_path(const EnvironmentLookup& env) {
    auto dirs = resolve_xdg_directories(env);
    if (!dirs.config) return std::nullopt;
    // The autostart folder is shared by all programs and lies beside this application's own
    // configuration folder, hence the step up to the parent.
    return dirs.config->parent_path() / "autostart" / std::string(AUTOSTART_ENTRY_NAME);
}

XdgLoginItem::XdgLoginItem(std::string name, std::string launch_argument,
                           std::function<std::optional<fs::path>()> entry_path,
                           std::function<fs::path()> executable, AutostartEntryReader read_entry)
    : name_(std::move(name)),
      launch_argument_(std::move(launch_argument)),
      entry_path_(std::move(entry_path)),
      executable_(std::move(executable)),
      read_entry_(std::move(read_entry)) {}

std::expected<fs::path, std::string> XdgLoginItem::path() const {
    auto path = entry_path_ ? entry_path_() : std::nullopt;
    if (!path) return std::unexpected(std::string("the autostart folder is unknown: neither XDG_CONFIG_HOME nor HOME is set"));
    return *path;
}

// Both the path and the text must be ready before anything is written, so a failure in either
// leaves an existing entry as it was.
std::expected<void, std::string> XdgLoginItem::write_entry() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    auto text = autostart_entry_text(executable_ ? executable_() : fs::path(), name_, launch_argument_);
    if (!text) return std::unexpected(text.error());
    return core::write_file_atomically(*target, *text);
}

std::expected<void, std::string> XdgLoginItem::enable() {
    // An empty path, from a missing callback or an unknown executable, is turned down with its own
    // message when write_entry builds the text.
    const auto executable = executable_ ? executable_() : fs::path();
    if (auto refusal = autostart_program_refusal(executable.native())) {
        // An entry that cannot start the shell is no login item: nothing of ours stays behind,
        // not even one an earlier version wrote for this path.
        if (auto removed = disable(); !removed) {
            return std::unexpected(
                fmt::format("{}; the entry already there could not be removed ({})", *refusal,
                            removed.error()));
        }
        return std::unexpected(std::move(*refusal));
    }
    return write_entry();
}

// Writes the entry whether or not one exists. A caller that must not switch the login item on has
// to ask is_enabled() first.
std::expected<void, std::string> XdgLoginItem::normalize() { return write_entry(); }

std::expected<void, std::string> XdgLoginItem::disable() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    // A missing entry counts as success, so disabling twice is harmless. If a link stands at the
    // path, unlink removes the link and not its target.
    if (::unlink(target->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("cannot remove {}: {}", target->string(), std::strerror(errno)));
    return {};
}

// False means that no entry of ours would start the shell; an error means that this could not be
// found out, because the path is unknown, the file is unreadable or there is no parser.
std::expected<bool, std::string> XdgLoginItem::is_enabled() {
    auto target = path();
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    const auto status = fs::symlink_status(*target, ec);
    if (ec || status.type() == fs::file_type::not_found) return false;
    // The entry is always written as a file of its own: a link (even to a readable file), a
    // folder or anything else at its path is not ours.
    if (status.type() != fs::file_type::regular) return false;
    auto text = core::read_regular_file(*target, 64 * 1024);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", target->string(), text.error()));
    if (!read_entry_) return std::unexpected(std::string("autostart entries cannot be read here"));
    const auto entry = read_entry_(*text);
    const auto executable = executable_ ? executable_() : fs::path();
    // An entry that names this shell on a path sessions cannot start (one an earlier version
    // wrote) does not start it at login.
    if (autostart_program_refusal(executable.native())) return false;
    // Text the parser does not accept gives no entry and so counts as not enabled, not as an
    // error.
    return entry && autostart_entry_is_ours(*entry, executable, launch_argument_);
}

LoginItemService* xdg_login_item(std::string_view name, std::string_view launch_argument) {
    // Built on the first call and kept for the life of the process: later calls get the same
    // service, and their name and launch argument are ignored. It is never deleted, so the pointer
    // stays valid even while statics are destroyed at exit.
    static auto* service = new XdgLoginItem(
        std::string(name), std::string(launch_argument),
        [] {
            return autostart_entry_path([](std::string_view key) -> std::optional<std::string> {
                // getenv needs a terminated string, which a string_view does not promise, hence
                // the copy. A variable that is set but empty is passed on as an empty string,
                // distinct from an unset one.
                const char* value = std::getenv(std::string(key).c_str());
                if (value == nullptr) return std::nullopt;
                return std::string(value);
            });
        },
        [] { return executable_path(); },
        [](std::string_view text) -> std::optional<AutostartEntry> {
            // Loaded on each call, so the reader may be installed after the service is created.
            // Until then is_enabled() finds no entry and answers false.
            const auto reader = g_entry_reader.load();
            if (reader == nullptr) return std::nullopt;
            return reader(text);
        });
    return service;
}

}  // namespace halvoran::platform::posix

/*
 * Keeps a program's sign-in entry in two registry values of the same name: the command under the
 * Run key, and a record under the approval key that says whether it may run. `enable` writes both,
 * `disable` removes both, `is_enabled` reads them together, and `normalize` refreshes the command
 * alone. The keys and the executable lookup are injected through the constructor.
 */
#include "platform/win32/login_item.h"

#include "platform/process_info.h"
#include "platform/win32/registry.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

// The one listed byte sets the first element; the language zeroes the other eleven.
constexpr std::array<uint8_t, STARTUP_APPROVED_BYTES> APPROVED_RECORD = {STARTUP_APPROVED_ENABLED};

}  // namespace

// The quotes keep a path with blanks together as one program: `C:\My Apps\a.exe` with `--tray`
// gives `"C:\My Apps\a.exe" --tray`. The argument is added unquoted, so a blank inside it would
// split it in two.
std::wstring login_item_command(const std::filesystem::path& executable,
                                std::string_view launch_argument) {
    std::wstring command = L"\"";
    command += executable.native();
    command += L"\" ";
    command += to_wide(launch_argument);
    return command;
}

RegistryLoginItem::RegistryLoginItem(std::string name, std::string launch_argument,
                                     LoginItemKeys keys,
                                     std::function<std::filesystem::path()> executable)
    : name_(to_wide(name)),
      launch_argument_(std::move(launch_argument)),
      keys_(std::move(keys)),
      executable_(std::move(executable)) {}

// Asks for the path on each call. An empty path is refused here, before a caller opens a key, so a
// command of bare quotes is never stored.
std::expected<std::wstring, std::string> RegistryLoginItem::command() const {
    const auto executable = executable_();
    if (executable.empty()) return std::unexpected("cannot read the running executable's path");
    return login_item_command(executable, launch_argument_);
}

std::expected<void, std::string> RegistryLoginItem::enable() {
    auto data = command();
    if (!data) return std::unexpected(data.error());
    auto run = RegistryKey::create(keys_.root, keys_.run, KEY_SET_VALUE);
    if (!run) return std::unexpected(run.error().text);
    if (auto set = run->set_string(name_, *data); !set) return std::unexpected(set.error().text);
    // Overwrites an earlier switched-off record, which would otherwise keep the entry disabled
    // despite the new Run value. If this half fails, the Run value already written stays.
    auto approved = RegistryKey::create(keys_.root, keys_.approved, KEY_SET_VALUE);
    if (!approved) return std::unexpected(approved.error().text);
    if (auto set = approved->set_binary(name_, APPROVED_RECORD); !set)
        return std::unexpected(set.error().text);
    return {};
}

std::expected<void, std::string> RegistryLoginItem::disable() {
    // Both keys may be missing altogether on a fresh profile: then there is nothing to remove.
    for (const auto* key : {&keys_.run, &keys_.approved}) {
        auto opened = RegistryKey::open(keys_.root, *key, KEY_SET_VALUE);
        if (!opened) {
            // A missing Run key must not end the loop, since the approval key may still hold a
            // record.
            if (opened.error().not_found()) continue;
            return std::unexpected(opened.error().text);
        }
        if (auto deleted = opened->delete_value(name_); !deleted)
            return std::unexpected(deleted.error().text);
    }
    return {};
}

std::expected<bool, std::string> RegistryLoginItem::is_enabled() {
    auto run = RegistryKey::open(keys_.root, keys_.run, KEY_QUERY_VALUE);
    if (!run) {
        if (run.error().not_found()) return false;
        return std::unexpected(run.error().text);
    }
    auto value = run->read_string(name_);
    if (!value) return std::unexpected(value.error().text);
    if (!*value) return false;

    auto approved = RegistryKey::open(keys_.root, keys_.approved, KEY_QUERY_VALUE);
    if (!approved) {
        if (approved.error().not_found()) return true;
        return std::unexpected(approved.error().text);
    }
    auto record = approved->read_binary(name_);
    if (!record) return std::unexpected(record.error().text);
    if (!*record) return true;
    // Reached only when a record exists. Its first byte decides: 2 means enabled, another value
    // means switched off, and an empty record counts as switched off too.
    return !(*record)->empty() && (*record)->front() == STARTUP_APPROVED_ENABLED;
}

// Leaves the approval record alone, so a user's switch-off survives the rewrite. The value is set
// whether or not it was there, so calling this for a disabled item would add one. A missing Run
// key is an error here, not a reason to create it.
std::expected<void, std::string> RegistryLoginItem::normalize() {
    auto data = command();
    if (!data) return std::unexpected(data.error());
    auto run = RegistryKey::open(keys_.root, keys_.run, KEY_SET_VALUE);
    if (!run) return std::unexpected(run.error().text);
    if (auto set = run->set_string(name_, *data); !set) return std::unexpected(set.error().text);
    return {};
}

// The first call fixes the name and launch argument; later calls return the same object and ignore
// theirs.
LoginItemService* registry_login_item(std::string_view name, std::string_view launch_argument) {
    // Never destroyed: commands may still use it while the process exits.
    static auto* service = new RegistryLoginItem(std::string(name), std::string(launch_argument),
                                                 LoginItemKeys{}, [] { return executable_path(); });
    return service;
}

}  // namespace halvoran::platform::win32

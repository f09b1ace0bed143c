#include "platform/win32/webview_runtime.h"

#include "platform/win32/registry.h"

namespace halvoran::platform::win32 {
namespace {

// The runtime's client key of the Edge updater; its "pv" value is the installed version, and
// "0.0.0.0" or an empty value means it was removed.
constexpr wchar_t RUNTIME_CLIENT_KEY[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::wstring> recorded_version(HKEY root, REGSAM view) {
    auto key = RegistryKey::open(root, RUNTIME_CLIENT_KEY, KEY_READ | view);
    if (!key) return std::nullopt;
    auto version = key->read_string(L"pv");
    if (!version || !*version || (*version)->empty() || **version == L"0.0.0.0")
        return std::nullopt;
    return **version;
}

}  // namespace

std::expected<std::string, std::string> installed_webview_runtime_version() {
    // The machine-wide runtime is recorded in the 32-bit view, a per-user one in the user's hive.
    const std::pair<HKEY, REGSAM> places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
                                              {HKEY_CURRENT_USER, 0}};
    for (auto [root, view] : places) {
        if (auto version = recorded_version(root, view)) return from_wide(*version);
    }
    return std::unexpected(std::string("the WebView2 runtime is not installed"));
}

}  // namespace halvoran::platform::win32

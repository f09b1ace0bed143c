#include "platform/win32/paths.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "core/path_text.h"

namespace halvoran::platform {

namespace fs = std::filesystem;

namespace win32 {

AppDirectories known_folder_directories(const std::optional<fs::path>& roaming_app_data,
                                        const std::optional<fs::path>& local_app_data) {
    const fs::path id = core::path_from_text(APP_IDENTIFIER);
    auto usable = [](const std::optional<fs::path>& folder) {
        return folder && !folder->empty() && folder->is_absolute();
    };
    AppDirectories dirs;
    if (usable(roaming_app_data)) dirs.config = *roaming_app_data / id;
    if (usable(local_app_data)) {
        dirs.cache = *local_app_data / id;
        dirs.logs = *local_app_data / id / "logs";
    }
    return dirs;
}

}  // namespace win32

namespace {

// The folder as the system resolves it now (the user may have moved it); nothing when it
// cannot. The folder is neither created nor checked for existence here.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &text);
    std::optional<fs::path> folder;
    if (SUCCEEDED(result) && text != nullptr) folder = fs::path(text);
    CoTaskMemFree(text);
    return folder;
}

}  // namespace

AppDirectories app_directories() {
    return win32::known_folder_directories(known_folder(FOLDERID_RoamingAppData),
                                           known_folder(FOLDERID_LocalAppData));
}

std::optional<fs::path> app_config_dir() {
    return win32::known_folder_directories(known_folder(FOLDERID_RoamingAppData), std::nullopt)
        .config;
}
std::optional<fs::path> app_cache_dir() {
    return win32::known_folder_directories(std::nullopt, known_folder(FOLDERID_LocalAppData)).cache;
}
std::optional<fs::path> app_log_dir() {
    return win32::known_folder_directories(std::nullopt, known_folder(FOLDERID_LocalAppData)).logs;
}

}  // namespace halvoran::platform

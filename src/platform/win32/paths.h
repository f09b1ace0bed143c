// The Windows rule for the per-user directories, kept pure for its tests: configuration under the
// roaming application data folder, cache and logs under the local one, each in the application's
// own folder. A known folder that could not be resolved (or is not an absolute path) leaves the
// directories under it unavailable.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/paths.h"

namespace halvoran::platform::win32 {

AppDirectories known_folder_directories(
    const std::optional<std::filesystem::path>& roaming_app_data,
    const std::optional<std::filesystem::path>& local_app_data);

}  // namespace halvoran::platform::win32

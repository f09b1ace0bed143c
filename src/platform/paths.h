// Per-user application directories: configuration (preferences, hand-off files), cache (the
// update cache) and logs (the shell log, the restart marker). A directory that cannot be
// determined is absent; nothing here creates a directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvoran::platform {

inline constexpr std::string_view APP_IDENTIFIER = "com.halvoran.desktop";

struct AppDirectories {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> cache;
    std::optional<std::filesystem::path> logs;
};

// Looks up one environment variable; absent when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The POSIX backend's rule, kept pure for its tests: $XDG_CONFIG_HOME, $XDG_CACHE_HOME and
// $XDG_STATE_HOME (the last with "logs" under the identifier), each falling back to
// $HOME/.config, $HOME/.cache and $HOME/.local/state when unset, empty or relative. Without an
// absolute HOME a fallback is unavailable.
AppDirectories resolve_xdg_directories(const EnvironmentLookup& env);

// The directories for this process, from its environment as it is at the call.
AppDirectories app_directories();
std::optional<std::filesystem::path> app_config_dir();
std::optional<std::filesystem::path> app_cache_dir();
std::optional<std::filesystem::path> app_log_dir();

}  // namespace halvoran::platform

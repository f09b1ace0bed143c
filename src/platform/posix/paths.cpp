/*
 * Works out the per-user config, cache and log directories from environment variables. The lookup
 * is a parameter, so the resolution reads the real environment only when app_directories() passes
 * it in. Nothing is cached or created on disk: each accessor resolves all three paths again and
 * returns one.
 */
#include "platform/paths.h"

#include "platform/environment.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;

// The XDG base-directory rule: an empty value counts as unset and a relative one is invalid, so
// both fall back to the default.
std::optional<fs::path> absolute_variable(const EnvironmentLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// A usable variable wins even when there is no home; the result is nullopt only when both are
// missing.
std::optional<fs::path> base_directory(const EnvironmentLookup& env, std::string_view variable,
                                       const std::optional<fs::path>& home,
                                       std::string_view home_default) {
    if (auto base = absolute_variable(env, variable)) return base;
    if (!home) return std::nullopt;
    return *home / fs::path(home_default);
}

}  // namespace

AppDirectories resolve_xdg_directories(const EnvironmentLookup& env) {
    // A relative or empty HOME counts as missing too, so directories without a usable variable of
    // their own stay unset.
    const auto home = absolute_variable(env, "HOME");
    const fs::path id(APP_IDENTIFIER);
    AppDirectories dirs;
    if (auto base = base_directory(env, "XDG_CONFIG_HOME", home, ".config"))
        dirs.config = *base / id;
    if (auto base = base_directory(env, "XDG_CACHE_HOME", home, ".cache")) dirs.cache = *base / id;
    if (auto base = base_directory(env, "XDG_STATE_HOME", home, ".local/state")) {
        // With HOME=/home/u and XDG_STATE_HOME unset, the base is /home/u/.local/state.
        dirs.logs = *base / id / "logs";
    }
    return dirs;
}

AppDirectories app_directories() {
    return resolve_xdg_directories(environment_variable);
}

std::optional<fs::path> app_config_dir() {
    return app_directories().config;
}
std::optional<fs::path> app_cache_dir() {
    return app_directories().cache;
}
std::optional<fs::path> app_log_dir() {
    return app_directories().logs;
}

}  // namespace halvoran::platform

/*
 * Checks how the configuration, cache and log directories are derived from XDG variables, with
 * HOME as the fallback. Each case feeds a made-up environment through a lookup function, so the
 * real one is never read.
 */
#include "platform/paths.h"

#include <map>

#include <gtest/gtest.h>

using namespace halvoran::platform;
namespace fs = std::filesystem;

namespace {

// The returned lookup owns its copy of the values and can outlive the argument. A missing name
// gives nullopt while an empty value gives an empty string, so the cases can tell the two apart.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

struct DirectoryCase {
    const char* label;
    std::map<std::string, std::string> env;
    // None means that the directory cannot be determined.
    std::optional<fs::path> config;
    std::optional<fs::path> cache;
    std::optional<fs::path> logs;
};

}  // namespace

TEST(Paths, XdgDirectoriesAndTheirFallbacks) {
    // Each directory is resolved by itself: with only XDG_CACHE_HOME set to "/c", the cache is
    // known and the other two are not. A relative or empty value counts as unset, so
    // XDG_STATE_HOME "state" falls back to .local/state below HOME.
    const std::vector<DirectoryCase> cases = {
        {"only HOME: the XDG defaults",
         {{"HOME", "/home/ann"}},
         "/home/ann/.config/com.halvoran.desktop",
         "/home/ann/.cache/com.halvoran.desktop",
         "/home/ann/.local/state/com.halvoran.desktop/logs"},
        {"XDG variables win over HOME",
         {{"HOME", "/home/ann"},
          {"XDG_CONFIG_HOME", "/cfg"},
          {"XDG_CACHE_HOME", "/var/cache/ann"},
          {"XDG_STATE_HOME", "/st"}},
         "/cfg/com.halvoran.desktop",
         "/var/cache/ann/com.halvoran.desktop",
         "/st/com.halvoran.desktop/logs"},
        {"empty and relative XDG values are ignored",
         {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "state"}},
         "/home/ann/.config/com.halvoran.desktop",
         "/home/ann/.cache/com.halvoran.desktop",
         "/home/ann/.local/state/com.halvoran.desktop/logs"},
        {"no HOME: only the XDG variables that are set",
         {{"XDG_CACHE_HOME", "/c"}},
         std::nullopt,
         "/c/com.halvoran.desktop",
         std::nullopt},
        {"relative HOME counts as none",
         {{"HOME", "home/ann"}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"empty HOME counts as none", {{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto dirs = resolve_xdg_directories(environment(c.env));
        EXPECT_EQ(dirs.config, c.config);
        EXPECT_EQ(dirs.cache, c.cache);
        EXPECT_EQ(dirs.logs, c.logs);
    }
}

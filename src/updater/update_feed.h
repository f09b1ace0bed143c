// The feed document an update server publishes: `version`, optional `notes` and `pub_date`, and
// `platforms` keyed by target name, each with the package `url` and its minisign `signature`.
// Read strictly (a repeated key or a wrong type makes the feed unusable), capped at 1 MiB.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "updater/release_date.h"
#include "updater/semver.h"

namespace halvoran::updater {

inline constexpr std::size_t MAX_FEED_BYTES = 1024 * 1024; /* 1 MiB */

// The platform entries, most specific first: this build's target with its installer kind, then
// without it. Windows: "windows-x86_64-nsis", "windows-x86_64". Linux has no installer kind: its
// one entry "linux-x86_64" is the signed Debian package (an entry of another kind, such as an
// AppImage, is never taken).
struct PlatformTarget {
    std::string_view os;
    std::string_view arch;
    std::string_view installer_kind;
};
inline constexpr PlatformTarget LINUX_TARGET{"linux", "x86_64", ""};
inline constexpr PlatformTarget WINDOWS_TARGET{"windows", "x86_64", "nsis"};
PlatformTarget this_platform_target();

struct FeedRelease {
    std::string version_text;  // as the feed wrote it
    SemVer version;
    std::optional<std::string> notes;
    std::optional<ReleaseDate> pub_date;
    std::string target;  // the platform entry that was taken
    std::string url;
    std::string signature;
};

// The reason a feed is unusable (for tests and the service's own diagnostics; the update check
// replaces it with its own text).
std::expected<FeedRelease, std::string> read_update_feed(std::string_view document,
                                                         const PlatformTarget& target);

}  // namespace halvoran::updater

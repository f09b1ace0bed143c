// The updater's staging directories: which names are ours, and their removal without following
// any link. Each backend walks its own file system (directory descriptors on POSIX, the folder
// listing on Windows); updater/startup_cleanup.h decides when the walk runs.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace halvoran::platform {

// A staging directory this young may belong to an installer that is still unpacking.
inline constexpr uint64_t UPDATER_STAGING_MIN_AGE_SECS = 3600; /* 1 hour */
inline constexpr std::string_view UPDATER_STAGING_PREFIX = "Halvoran-";
inline constexpr std::string_view UPDATER_STAGING_MARKER = "-updater-";
// Deeper trees than this are left for a person to look at; ours are two levels deep.
inline constexpr int STAGING_REMOVE_MAX_DEPTH = 32;

// The name part of the staging-directory rule: longer than 8 characters (after replacing
// invalid UTF-8), beginning with "Halvoran-" and holding "-updater-".
bool is_updater_staging_name(std::string_view name);

struct StagingCleanup {
    uint64_t now_unix = 0;
#ifndef _WIN32
    uid_t owner = 0;  // only directories of this user are touched
#endif
    // Asked before the pass and before each removal: while an install runs nothing is removed.
    std::function<bool()> install_running;
};

// Removes the staging directories of `dir` with their contents. `dir` itself must be a real
// directory of `owner` that nobody else may enter (mode 0700 or stricter), else nothing is
// done. Each match must be a real directory (not a link) of `owner`, last changed at least an
// hour ago; links inside are removed as links and never followed. On Windows `dir` is the
// user's own temporary folder and the same holds of links and junctions; the walks are in
// src/platform/posix/ and src/platform/win32/staging_cleanup.cpp.
void remove_stale_updater_dirs(const std::filesystem::path& dir, const StagingCleanup& options);

}  // namespace halvoran::platform

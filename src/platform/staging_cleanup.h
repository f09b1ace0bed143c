// The updater's staging directories: which names are ours, and their removal without following
// any link. Each backend walks its own file system (directory descriptors on POSIX, the folder
// listing on Windows); updater/startup_cleanup.h decides when the walk runs.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include "core/regular_file.h"
#endif

namespace halvoran::platform {

inline constexpr std::string_view UPDATER_STAGING_PREFIX = "Halvoran-";
inline constexpr std::string_view UPDATER_STAGING_MARKER = "-updater-";
// Deeper trees than this are left for a person to look at; ours are two levels deep.
inline constexpr int STAGING_REMOVE_MAX_DEPTH = 32;
// A staging directory whose package the user was told to install by hand holds this file and
// stays until the file is this old, so the advice can still be followed.
inline constexpr std::string_view UPDATER_STAGING_KEPT_MARKER = "kept-for-manual-install";
inline constexpr uint64_t UPDATER_STAGING_KEPT_SECS = 86400; /* 1 day */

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

// Removes the staging directories of `dir` with their contents as soon as nothing uses them:
// on POSIX no installer process holds the directory (hold_staging_directory), on Windows no
// file in it is open (an installer that runs from it has its own file open). `dir` itself must
// be a real directory of `owner` that nobody else may enter (mode 0700 or stricter), else
// nothing is done. Each match must be a real directory (not a link) of `owner`; one that holds
// UPDATER_STAGING_KEPT_MARKER stays until the marker is a day old. Links inside are removed as
// links and never followed. On Windows `dir` is the user's own temporary folder and the same
// holds of links and junctions; the walks are in src/platform/posix/ and
// src/platform/win32/staging_cleanup.cpp.
void remove_stale_updater_dirs(const std::filesystem::path& dir, const StagingCleanup& options);

#ifndef _WIN32
// The installer process's hold on the staging directory it works from (an advisory lock on the
// directory itself, taken when it is free): while the descriptor is open, the clean-up leaves
// the directory alone.
std::expected<core::FileDescriptor, std::string> hold_staging_directory(
    const std::filesystem::path& dir);
// Marks the staging directory as kept for a manual install (UPDATER_STAGING_KEPT_MARKER).
std::expected<void, std::string> keep_staging_directory(const std::filesystem::path& dir);
#endif

}  // namespace halvoran::platform

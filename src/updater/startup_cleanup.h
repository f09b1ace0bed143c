// Debris of earlier updates, removed in the background after start: partial package downloads
// in the update cache that nobody has written to for a week, and the staging directories that
// the updater leaves in its temporary folder when the installer replaced the shell. Neither pass
// reports anything; every file-system error is ignored and the next start looks again.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace halvoran::updater {

inline constexpr uint64_t STALE_PARTIAL_DOWNLOAD_SECS = 604800; /* 7 days */
inline constexpr uint64_t UPDATER_TEMP_CLEANUP_DELAY_SECS = 30;
// A staging directory this young may belong to an installer that is still unpacking.
inline constexpr uint64_t UPDATER_STAGING_MIN_AGE_SECS = 3600; /* 1 hour */
inline constexpr std::string_view UPDATER_STAGING_PREFIX = "Halvoran-";
inline constexpr std::string_view UPDATER_STAGING_MARKER = "-updater-";
// Deeper trees than this are left for a person to look at; ours are two levels deep.
inline constexpr int STAGING_REMOVE_MAX_DEPTH = 32;

// The name part of the staging-directory rule: longer than 8 characters (after replacing
// invalid UTF-8), beginning with "Halvoran-" and holding "-updater-".
bool is_updater_staging_name(std::string_view name);

// Deletes the files of `dir` whose extension is exactly "part" and whose last write lies more
// than 7 days before `now` (later times are left alone). Directories are never removed.
void prune_stale_partial_downloads(const std::filesystem::path& dir,
                                   std::filesystem::file_time_type now);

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
// user's own temporary folder and the same holds of links and junctions; the walk is in
// src/platform/win32/staging_cleanup.cpp.
void remove_stale_updater_dirs(const std::filesystem::path& dir, const StagingCleanup& options);

// The two threads the set-up starts, leftover clean-up first. The clean-up waits 30 seconds,
// then works in the platform's updater staging directory; the pruning runs at once in the
// "updates" directory of the application cache, and starts nothing when that is unknown.
void start_updater_temp_cleanup();
void start_update_cache_pruning();

}  // namespace halvoran::updater

// Debris of earlier updates, removed in the background after start: partial package downloads
// in the update cache that nobody has written to for a week, and the staging directories that
// the updater leaves in its temporary folder when the installer replaced the shell. Neither pass
// reports anything; every file-system error is ignored and the next start looks again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/staging_cleanup.h"

namespace halvoran::updater {

inline constexpr uint64_t STALE_PARTIAL_DOWNLOAD_SECS = 604800; /* 7 days */
inline constexpr uint64_t UPDATER_TEMP_CLEANUP_DELAY_SECS = 30;

// Deletes the files of `dir` whose extension is exactly "part" and whose last write lies more
// than 7 days before `now` (later times are left alone). Directories are never removed.
void prune_stale_partial_downloads(const std::filesystem::path& dir,
                                   std::filesystem::file_time_type now);

// The staging directories' rule and walk, which the platform implements.
using platform::is_updater_staging_name;
using platform::remove_stale_updater_dirs;
using platform::STAGING_REMOVE_MAX_DEPTH;
using platform::StagingCleanup;
using platform::UPDATER_STAGING_KEPT_MARKER;
using platform::UPDATER_STAGING_KEPT_SECS;
using platform::UPDATER_STAGING_MARKER;
using platform::UPDATER_STAGING_PREFIX;

// The two threads the set-up starts, leftover clean-up first. The clean-up waits 30 seconds,
// then works in the platform's updater staging directory; the pruning runs at once in the
// "updates" directory of the application cache, and starts nothing when that is unknown.
void start_updater_temp_cleanup();
void start_update_cache_pruning();

}  // namespace halvoran::updater

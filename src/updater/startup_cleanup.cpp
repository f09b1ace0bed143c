/*
 * Runs two independent clean-up passes on detached threads, so that starting up does not wait for
 * the disk. Each starter finds its directory on the calling thread, does nothing when there is
 * none, and hands the thread its own copy of the path. The pruning pass judges files by name and
 * age here, while the staging pass only fills in the options and leaves the walk to the platform.
 */
#include "updater/startup_cleanup.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "platform/child_process.h"
#include "platform/installer.h"
#include "platform/paths.h"
#include "updater/install_guard.h"

namespace halvoran::updater {

namespace fs = std::filesystem;

void prune_stale_partial_downloads(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that cannot be opened, for instance because it does not exist yet, simply ends
    // the pass.
    if (ec) return;
    const auto limit = std::chrono::seconds(STALE_PARTIAL_DOWNLOAD_SECS);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        const std::string name = core::path_text(entry.path().filename());
        // Only the last extension counts: "a.part" qualifies, "a.part.tmp" does not.
        const auto dot = name.rfind('.');
        // A name whose only dot leads it (".part") has no extension.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "part") continue;
        // A separate error code keeps one unreadable entry from ending the whole walk.
        std::error_code time_ec;
        const auto written = entry.last_write_time(time_ec);
        if (time_ec || written > now) continue;
        // A file exactly seven days old is still kept.
        if (now - written <= limit) continue;
        // Not remove(): a directory named like a partial download stays.
        (void)core::delete_file(entry.path());
    }
}


namespace {

// An exception leaving a thread's body would end the process, so it is caught and reported inside
// the thread. The outer handler covers a thread that could not be started. The text behind what
// must outlive the thread; the callers pass string literals.
void start_detached(const char* what, std::function<void()> body) {
    try {
        std::thread([what, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                core::report_panic(what, e.what());
            } catch (...) {
                core::report_panic(what, "unknown exception");
            }
        }).detach();
    } catch (const std::exception& e) {
        core::report_panic(what, e.what());
    }
}

uint64_t wall_clock_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

void start_updater_temp_cleanup() {
    auto dir = platform::updater_staging_dir();
    if (!dir) return;
    start_detached("updater temp cleanup", [dir = *dir] {
        std::this_thread::sleep_for(std::chrono::seconds(UPDATER_TEMP_CLEANUP_DELAY_SECS));
        StagingCleanup options;
        // The time is taken after the wait, so ages are measured at the moment of the clean-up.
        options.now_unix = wall_clock_secs();
#ifndef _WIN32
        options.owner = ::geteuid();
#endif
        // The function itself is passed, not its result, so the walk can ask for the state while
        // it runs.
        options.install_running = install_in_progress;
        remove_stale_updater_dirs(dir, options);
    });
}

void start_update_cache_pruning() {
    auto cache = platform::app_cache_dir();
    if (!cache) return;
    start_detached("update cache pruning", [dir = *cache / "updates"] {
        prune_stale_partial_downloads(dir, fs::file_time_type::clock::now());
    });
}

}  // namespace halvoran::updater

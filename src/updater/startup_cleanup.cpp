#include "updater/startup_cleanup.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/runtime.h"
#include "platform/child_process.h"
#include "platform/installer.h"
#include "platform/paths.h"
#include "updater/install_guard.h"

namespace halvoran::updater {
namespace {

namespace fs = std::filesystem;

size_t count_code_points(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

#ifndef _WIN32
// The names in one directory, read through its descriptor so a rename of the path between the
// checks and the work cannot redirect it.
std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return names;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes `name` in `parent_fd` and, for a directory, everything below it. Nothing is followed:
// each directory is opened with O_NOFOLLOW relative to its parent's descriptor, so a link
// planted anywhere in the tree is unlinked as a link and what it points to stays untouched.
void remove_tree_at(int parent_fd, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(parent_fd, name.c_str(), 0);
        return;
    }
    if (depth >= STAGING_REMOVE_MAX_DEPTH) return;
    {
        core::FileDescriptor dir(
            ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return;
        for (const auto& child : entry_names(dir.get()))
            remove_tree_at(dir.get(), child, depth + 1);
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

bool install_running(const StagingCleanup& options) {
    return options.install_running && options.install_running();
}
#endif

}  // namespace

bool is_updater_staging_name(std::string_view name) {
    const std::string text = platform::decode_utf8_lossy(name);
    return count_code_points(text) > 8 && text.starts_with(UPDATER_STAGING_PREFIX) &&
           text.find(UPDATER_STAGING_MARKER) != std::string::npos;
}

void prune_stale_partial_downloads(const fs::path& dir, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    const auto limit = std::chrono::seconds(STALE_PARTIAL_DOWNLOAD_SECS);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto& entry = *it;
        const std::string name = core::path_text(entry.path().filename());
        const auto dot = name.rfind('.');
        // A name whose only dot leads it (".part") has no extension.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "part") continue;
        std::error_code time_ec;
        const auto written = entry.last_write_time(time_ec);
        if (time_ec || written > now) continue;
        if (now - written <= limit) continue;
        // Not remove(): a directory named like a partial download stays.
        (void)core::delete_file(entry.path());
    }
}

#ifndef _WIN32
void remove_stale_updater_dirs(const fs::path& dir, const StagingCleanup& options) {
    if (install_running(options)) return;
    core::FileDescriptor top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) return;
    struct stat top_info {};
    if (::fstat(top.get(), &top_info) != 0) return;
    // Anyone who may write here could plant names for us to remove; such a folder is not ours.
    if (top_info.st_uid != options.owner || (top_info.st_mode & 077) != 0) return;
    for (const auto& name : entry_names(top.get())) {
        if (!is_updater_staging_name(name)) continue;
        struct stat info {};
        if (::fstatat(top.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != options.owner) continue;
        const auto changed = static_cast<uint64_t>(std::max<time_t>(0, info.st_mtim.tv_sec));
        if (changed > options.now_unix ||
            options.now_unix - changed < UPDATER_STAGING_MIN_AGE_SECS) {
            continue;
        }
        if (install_running(options)) return;
        remove_tree_at(top.get(), name, 0);
    }
}
#endif

namespace {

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
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

void start_updater_temp_cleanup() {
    auto dir = platform::updater_staging_dir();
    if (!dir) return;
    start_detached("updater temp cleanup", [dir = *dir] {
        std::this_thread::sleep_for(std::chrono::seconds(UPDATER_TEMP_CLEANUP_DELAY_SECS));
        StagingCleanup options;
        options.now_unix = wall_clock_secs();
#ifndef _WIN32
        options.owner = ::geteuid();
#endif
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

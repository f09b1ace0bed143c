// The POSIX walk of the updater's leftover clean-up (platform/staging_cleanup.h): everything is
// reached through directory descriptors, owners and modes are checked, and no link is followed.
#include "platform/staging_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "core/regular_file.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;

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

// A kept directory's marker, younger than a day (or dated in the future).
bool kept_for_the_user(int dir_fd, uint64_t now_unix) {
    struct stat marker {};
    if (::fstatat(dir_fd, std::string(UPDATER_STAGING_KEPT_MARKER).c_str(), &marker,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker.st_mode))
        return false;
    const auto written = static_cast<uint64_t>(std::max<time_t>(0, marker.st_mtim.tv_sec));
    return written > now_unix || now_unix - written < UPDATER_STAGING_KEPT_SECS;
}

}  // namespace

std::expected<core::FileDescriptor, std::string> hold_staging_directory(const fs::path& dir) {
    core::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    return fd;
}

std::expected<void, std::string> keep_staging_directory(const fs::path& dir) {
    core::FileDescriptor fd(::open((dir / UPDATER_STAGING_KEPT_MARKER).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    return core::close_file(fd);
}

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
        core::FileDescriptor match(
            ::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (match.get() < 0) continue;
        struct stat info {};
        if (::fstat(match.get(), &info) != 0) continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != options.owner) continue;
        // Held by an installer process that still works from it: left for a later start.
        if (::flock(match.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (kept_for_the_user(match.get(), options.now_unix)) continue;
        if (install_running(options)) return;
        // The hold stays until the directory is gone, so no installer starts work in it midway.
        remove_tree_at(top.get(), name, 0);
    }
}

}  // namespace halvoran::platform

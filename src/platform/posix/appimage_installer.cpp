/*
 * Replaces the running AppImage with a verified package held in memory and starts the result. The
 * path is looked up and checked afresh for the early check and again for the install, since the
 * file may have changed in between. The install then runs in a fixed order: write a staged file,
 * set its mode, flush it, rename it over the image, flush the folder, hand over. Until the rename
 * the old image is untouched, and each failure removes the staged file.
 */
#include "platform/posix/appimage_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "platform/application.h"
#include "platform/paths.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) {
    return std::strerror(error);
}

// write may take only part of the buffer: if 4096 of 10000 bytes go through, the next call starts
// at offset 4096 with 5904 left. Empty input succeeds without a call.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(n < 0 ? errno_text(errno) : "the write made no progress");
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

AppImageInstaller::AppImageInstaller(ImagePath image_path, HandOver hand_over)
    : image_path_(std::move(image_path)), hand_over_(std::move(hand_over)) {}

// lstat does not follow links, so a symbolic link is refused; renaming over one would replace the
// link and leave the file it points to as it was.
std::expected<std::string, std::string> AppImageInstaller::image() {
    auto path = image_path_ ? image_path_() : std::nullopt;
    if (!path || path->empty() || !fs::path(*path).is_absolute()) {
        return std::unexpected(std::string(NOT_AN_APPIMAGE));
    }
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(std::string(NOT_AN_APPIMAGE));
    }
    return *path;
}

std::expected<void, std::string> AppImageInstaller::check_installable() {
    auto path = image();
    if (!path) return std::unexpected(path.error());
    return {};
}

std::expected<InstallHandover, std::string> AppImageInstaller::install(
    const InstallRequest& request) {
    auto image_path = image();
    if (!image_path) return std::unexpected(image_path.error());
    const fs::path target(*image_path);
    struct stat original {};
    if (::stat(target.c_str(), &original) != 0) return std::unexpected(errno_text(errno));

    // Beside the image, so the rename stays on one file system; the process id and a counter
    // keep two writers (or a leftover of an earlier attempt) apart, and O_EXCL refuses to write
    // through anything already there.
    const fs::path staged =
        target.parent_path() / fmt::format(".{}.update-{}-{}", target.filename().string(),
                                           ::getpid(), counter_.fetch_add(1));
    // Only the owner has access while the file is incomplete; the final mode is set once all bytes
    // are written.
    core::FileDescriptor fd(
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    // The error text is built before this runs, so close and unlink cannot change the errno it
    // came from.
    auto fail = [&](std::string text) -> std::expected<InstallHandover, std::string> {
        fd.close();
        ::unlink(staged.c_str());
        return std::unexpected(std::move(text));
    };
    if (auto written = write_all(fd.get(), request.package); !written) return fail(written.error());
    // The old image's permissions, executable by its owner at least; never set-id bits.
    const mode_t mode = (original.st_mode & 0777) | S_IXUSR;
    // Unlike the mode given to open, this one is not reduced by the umask. An old mode of 0644
    // becomes 0744, and 04755 becomes 0755.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
    // The data must reach the disk before the rename, or a crash could leave the image's name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    // Some file systems report a failed write only at close, so this too is checked before the old
    // image is given up.
    if (fd.close() != 0) return fail(errno_text(errno));
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(staged.c_str());
        return std::unexpected(errno_text(error));
    }
    core::FileDescriptor dir(
        ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself last through a crash. The result is ignored, as the new image is
    // already in place.
    if (dir.get() >= 0) ::fsync(dir.get());

    // From here on an error means only that the successor was not started; the old image is not
    // brought back.
    if (!hand_over_) return std::unexpected("nothing can start the new image");
    if (auto started = hand_over_(target.string(), request.shell_args); !started) {
        return std::unexpected(
            fmt::format("the new image could not be started: {}", started.error()));
    }
    return InstallHandover::process_ends;
}

UpdateInstaller& platform_update_installer() {
    // Never destroyed: an install may still be handing over while the process exits.
    static auto* installer = new AppImageInstaller(
        []() -> std::optional<std::string> {
            const char* value = std::getenv("APPIMAGE");
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [](const std::string& program,
           const std::vector<std::string>& args) -> std::expected<void, std::string> {
            auto* application = app();
            if (application == nullptr) return std::unexpected("the application is not running");
            return application->hand_over_to(program, args);
        });
    return *installer;
}

std::optional<std::filesystem::path> updater_staging_dir() {
    auto cache = app_cache_dir();
    if (!cache) return std::nullopt;
    return *cache / "updater-staging";
}

}  // namespace halvoran::platform

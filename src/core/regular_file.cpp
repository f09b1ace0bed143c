#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace halvoran::core {
namespace {

std::string errno_text(int error) {
    return std::system_category().message(error);
}

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    close();
}

int FileDescriptor::close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
}

std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path,
                                                             int flags, mode_t mode) {
    // O_NONBLOCK: an open of a FIFO returns at once (a write-only one without a reader fails
    // with ENXIO) instead of waiting for the other end. It changes nothing for regular files.
    FileDescriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(NOT_A_REGULAR_FILE));
    return fd;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(errno_text(errno));
    if (static_cast<uint64_t>(info.st_size) > max_bytes) {
        return std::unexpected(std::string(FILE_TOO_LARGE));
    }

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16 * 1024];
    for (;;) {
        const auto n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (bytes.size() > max_bytes) return std::unexpected(std::string(FILE_TOO_LARGE));
    }
    return bytes;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace halvoran::core

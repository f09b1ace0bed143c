#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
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

namespace halvoran::core {

std::expected<FileDescriptor, std::string> open_file(const std::filesystem::path& path,
                                                     FileOpen how) {
    switch (how) {
        case FileOpen::read:
            return open_regular_file(path, O_RDONLY);
        case FileOpen::append:
            return open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600);
        case FileOpen::create_private: {
            auto fd = open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
            if (!fd) return fd;
            // A file left by an earlier process keeps its old mode through O_TRUNC.
            if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(errno_text(errno));
            return fd;
        }
        case FileOpen::read_write: {
            auto fd = open_regular_file(path, O_RDWR | O_CREAT, 0600);
            if (!fd) return fd;
            // Opened non-blocking for the regular-file check; a regular file ignores that, but
            // say so.
            ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
    }
    return std::unexpected(errno_text(EINVAL));
}

std::expected<PathFacts, std::string> path_facts(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return PathFacts{};
        return std::unexpected(errno_text(errno));
    }
    return PathFacts{true, S_ISREG(info.st_mode), static_cast<uint64_t>(info.st_size)};
}

std::expected<void, std::string> truncate_file(const FileDescriptor& file, uint64_t length) {
    if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0 ||
        ::lseek(file.get(), static_cast<off_t>(length), SEEK_SET) < 0)
        return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> seek_file(const FileDescriptor& file, uint64_t offset) {
    if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(errno_text(errno));
    return {};
}

std::expected<FileFacts, std::string> file_facts(const FileDescriptor& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_text(errno));
    FileFacts facts;
    facts.size = static_cast<uint64_t>(info.st_size);
    if (info.st_mtim.tv_sec >= 0) {
        facts.modified_unix_ms = static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 +
                                 static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
    }
    facts.identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return facts;
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::expected<std::size_t, std::string> read_some(const FileDescriptor& file,
                                                  std::span<char> into) {
    for (;;) {
        const auto n = ::read(file.get(), into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

std::expected<std::size_t, std::string> read_at(const FileDescriptor& file, std::span<char> into,
                                                uint64_t offset) {
    for (;;) {
        const auto n = ::pread(file.get(), into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

std::expected<void, std::string> write_all(const FileDescriptor& file, std::string_view bytes) {
    return write_all(file.get(), bytes);
}

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> close_file(FileDescriptor& file) {
    if (file.close() != 0) return std::unexpected(errno_text(errno));
    return {};
}

namespace {

// Holds an exclusive flock(2) on one file for as long as it lives. The appenders of a log hold
// it for one look at the end and one write, so it is waited for a short while only: a holder
// that never lets go (a stopped process) costs a line its check, never the log its writes.
class AppendTurn {
  public:
    explicit AppendTurn(int fd) {
        constexpr int ATTEMPTS = 100;  // 1 ms apart: 100 ms at most
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return;  // no locks here (some network file systems)
            ::usleep(1000);
        }
    }
    ~AppendTurn() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace

std::expected<void, std::string> append_line(const FileDescriptor& file, std::string_view line) {
    // Race: a write grows the file page by page, so without the turn a look at the end could
    // find another process's line half copied in and take it for an unfinished one.
    AppendTurn turn(file.get());
    std::string record;
    record.reserve(line.size() + 2);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno_text(errno));
    if (info.st_size > 0) {
        char last = '\n';
        auto got = read_at(file, std::span(&last, 1), static_cast<uint64_t>(info.st_size) - 1);
        if (!got) return std::unexpected(got.error());
        if (*got == 1 && last != '\n') record.push_back('\n');
    }
    record.append(line);
    record.push_back('\n');
    // O_APPEND: the write lands at the end as it is at that moment. One call per line, so the
    // lines of another process appending at the same moment do not interleave inside a line.
    return write_all(file.get(), record);
}

std::expected<void, std::string> sync_data(const FileDescriptor& file) {
    if (::fdatasync(file.get()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> sync_file(const FileDescriptor& file) {
    if (::fsync(file.get()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace halvoran::core

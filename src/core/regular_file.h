// Opening and reading the files the shell reads or appends to, so that a FIFO, a device or a
// socket found at one of their paths can neither stall the shell nor feed it without end: every
// open is non-blocking, only a regular file is accepted (checked on the opened descriptor, never
// by a look at the path first), and a whole-file read stops at a cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace halvoran::core {

inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";
inline constexpr std::string_view FILE_TOO_LARGE = "the file is too large";

// Owns one file descriptor and closes it on every path out.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    // Closes now, so a failed close (a lost write on some file systems) can be reported; answers
    // close()'s result (0 when nothing was open).
    int close();

  private:
    int fd_ = -1;
};

// open(2) of `path` with `flags` plus O_NONBLOCK and O_CLOEXEC (and `mode` for O_CREAT), then
// fstat on the descriptor: anything but a regular file is closed again and refused with
// NOT_A_REGULAR_FILE. Callers add O_NOFOLLOW where a link must not be followed either.
std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path,
                                                             int flags, mode_t mode = 0600);

// The whole content of a regular file of at most `max_bytes`; FILE_TOO_LARGE for a larger one
// (also when it grows past the cap while it is read).
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// write(2) until every byte is written, retrying interrupted calls.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace halvoran::core

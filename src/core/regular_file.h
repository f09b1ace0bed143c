// Opening and reading the files the shell reads or appends to, so that a FIFO, a device or a
// socket found at one of their paths can neither stall the shell nor feed it without end: every
// open is non-blocking, only a regular file is accepted (checked on the opened descriptor, never
// by a look at the path first), and a whole-file read stops at a cap.
//
// The calls below the descriptor (open_file, file_facts, read_some, read_at, write_all, the
// syncs) are the same on every system; open_regular_file with its POSIX flags is POSIX only.
// The Windows side is in src/platform/win32/files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace halvoran::core {

inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";
inline constexpr std::string_view FILE_TOO_LARGE = "the file is too large";

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE; null when none is open
inline constexpr NativeFile NO_NATIVE_FILE = nullptr;
#else
using NativeFile = int;
inline constexpr NativeFile NO_NATIVE_FILE = -1;
#endif

// Owns one file descriptor (on Windows a file handle) and closes it on every path out.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(NativeFile fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    NativeFile get() const { return fd_; }
    // Closes now, so a failed close (a lost write on some file systems) can be reported; answers
    // close()'s result (0 when nothing was open).
    int close();

  private:
    NativeFile fd_ = NO_NATIVE_FILE;
};

// How open_file opens a path; each accepts only a regular file.
enum class FileOpen {
    read,  // an existing file, for reading
    // For appending (and reading what is there), created (0600) when missing; other writers may
    // append too.
    append,
    // Created or truncated for writing; on POSIX mode 0600 and never through a link (on
    // Windows the folder's inherited access list keeps it the user's).
    create_private,
    // For reading and writing, created (0600) when missing, neither truncated nor appending;
    // others may read, write and delete it meanwhile.
    read_write,
};
std::expected<FileDescriptor, std::string> open_file(const std::filesystem::path& path,
                                                     FileOpen how);

// Which file a descriptor or a path names: two equal identities are the same file.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileFacts {
    uint64_t size = 0;
    uint64_t modified_unix_ms = 0;  // 0 when earlier than 1970
    FileIdentity identity;
};
std::expected<FileFacts, std::string> file_facts(const FileDescriptor& file);

// What is at `path` (a link is followed): exists is false when nothing is there; any other
// failure answers the system's text.
struct PathFacts {
    bool exists = false;
    bool regular = false;
    uint64_t size = 0;
};
std::expected<PathFacts, std::string> path_facts(const std::filesystem::path& path);

// Cuts (or extends) the file to `length` bytes and places the position there.
std::expected<void, std::string> truncate_file(const FileDescriptor& file, uint64_t length);
// Places the position `offset` bytes from the start.
std::expected<void, std::string> seek_file(const FileDescriptor& file, uint64_t offset);

// The identity of what is at `path` itself (a link is not followed); none when nothing is.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path);

// One read from the current position (0 at the end), retrying interrupted calls.
std::expected<std::size_t, std::string> read_some(const FileDescriptor& file, std::span<char> into);
// One read at `offset`, leaving the current position where it was.
std::expected<std::size_t, std::string> read_at(const FileDescriptor& file, std::span<char> into,
                                                uint64_t offset);
// Writes every byte, retrying interrupted calls.
std::expected<void, std::string> write_all(const FileDescriptor& file, std::string_view bytes);
// For a file opened with FileOpen::append: writes `line` and a line feed at the end of the file as
// it is at that moment, also when another process appends at the same time. When the file ends in
// a line left unfinished (a writer killed in the middle of one), a line feed goes first, so the
// line is never joined to that piece. Appenders that write this way take turns, so none takes
// another's line that is still being written for an unfinished one.
std::expected<void, std::string> append_line(const FileDescriptor& file, std::string_view line);
// Deletes the file at `path` (a link itself, never what it points to); never a directory.
std::expected<void, std::string> delete_file(const std::filesystem::path& path);
// Closes the file now and answers the system's text when that failed.
std::expected<void, std::string> close_file(FileDescriptor& file);
// Flushes the file's data (sync_data) or its data and metadata (sync_file) to disk.
std::expected<void, std::string> sync_data(const FileDescriptor& file);
std::expected<void, std::string> sync_file(const FileDescriptor& file);

// The whole content of a regular file of at most `max_bytes`; FILE_TOO_LARGE for a larger one
// (also when it grows past the cap while it is read).
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

#ifndef _WIN32
// open(2) of `path` with `flags` plus O_NONBLOCK and O_CLOEXEC (and `mode` for O_CREAT), then
// fstat on the descriptor: anything but a regular file is closed again and refused with
// NOT_A_REGULAR_FILE. Callers add O_NOFOLLOW where a link must not be followed either.
std::expected<FileDescriptor, std::string> open_regular_file(const std::filesystem::path& path,
                                                             int flags, mode_t mode = 0600);

// write(2) until every byte is written, retrying interrupted calls.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);
#endif

}  // namespace halvoran::core

// The Windows side of the shell's own files (core/atomic_write.h, core/regular_file.h): whole-file
// reads capped and limited to files on disk, private directories, the temporary file of an
// atomic write flushed to disk, the move over the target, and the handle-level calls that the
// log and the other writers share with POSIX (a FileDescriptor holds a HANDLE here).
// open_regular_file with its POSIX flags has no twin.
//
// Readers share deletion as well, so that an open reader never stops a writer from moving the
// file away. A move over a file that is open at that moment still fails where the file system
// has no POSIX rename semantics; the write then reports the system's error.
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/atomic_write.h"
#include "core/regular_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::core {

namespace fs = std::filesystem;
using platform::win32::last_error_text;
using platform::win32::system_error_text;
using platform::win32::UniqueHandle;

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file on disk, not a directory, a console, a pipe or one of the device names (NUL, CON, COM1)
// that Windows finds in every folder.
std::expected<void, std::string> check_regular(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK)
        return std::unexpected(std::string(NOT_A_REGULAR_FILE));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return std::unexpected(last_error_text());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::unexpected(std::string(NOT_A_REGULAR_FILE));
    return {};
}

bool is_directory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path,
                                                          std::size_t max_bytes) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that it is refused as not a
    // regular file rather than with an access error.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error_text());
    if (auto regular = check_regular(file.get()); !regular) return std::unexpected(regular.error());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error_text());
    if (static_cast<uint64_t>(size.QuadPart) > max_bytes)
        return std::unexpected(std::string(FILE_TOO_LARGE));

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[16 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(last_error_text());
        if (got == 0) break;
        bytes.append(buffer, got);
        // The file may grow while it is read.
        if (bytes.size() > max_bytes) return std::unexpected(std::string(FILE_TOO_LARGE));
    }
    return bytes;
}

std::expected<void, std::string> create_private_directories(const fs::path& dir) {
    if (dir.empty()) return {};
    // The directories live in the user's profile (the application data folders), whose access
    // list they inherit: the user, the system and administrators, nobody else.
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (!is_directory(attributes))
                return std::unexpected(system_error_text(ERROR_DIRECTORY));
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return std::unexpected(system_error_text(error));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may create the same directory at the same moment.
        if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(last_error_text());
    }
    return {};
}

std::expected<fs::path, std::string> write_temporary_file(const fs::path& target,
                                                          std::string_view bytes) {
    if (auto made = create_private_directories(target.parent_path()); !made)
        return std::unexpected(made.error());
    const auto tmp = temporary_path_for(target);
    // A leftover temporary file is truncated; a device name or a folder at that name is refused.
    UniqueHandle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error_text());
    if (auto regular = check_regular(file.get()); !regular) return std::unexpected(regular.error());
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &put, nullptr))
            return std::unexpected(last_error_text());
        bytes.remove_prefix(put);
    }
    if (!FlushFileBuffers(file.get())) return std::unexpected(last_error_text());
    if (!CloseHandle(file.release())) return std::unexpected(last_error_text());
    return tmp;
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
    // Replaces the target in one step and returns once the move is on disk.
    // Race: while another move over the same target is under way (two writers of one hand-off
    // file, say), the system holds the target open without sharing and this move is refused
    // with an access or sharing error. Such a move is tried again for a moment; a target that
    // someone keeps open for longer still fails.
    constexpr int MOVE_ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD error = GetLastError();
        const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!busy || attempt == MOVE_ATTEMPTS) return std::unexpected(system_error_text(error));
        Sleep(attempt < 10 ? 1 : 10);
    }
}

namespace {

uint64_t unix_ms_from_file_time(const FILETIME& at) {
    // FILETIME counts 100 ns steps since 1601-01-01.
    constexpr uint64_t UNIX_EPOCH_IN_FILE_TIME = 116444736000000000ull;
    const uint64_t ticks = (static_cast<uint64_t>(at.dwHighDateTime) << 32) | at.dwLowDateTime;
    return ticks < UNIX_EPOCH_IN_FILE_TIME ? 0 : (ticks - UNIX_EPOCH_IN_FILE_TIME) / 10000;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, NO_NATIVE_FILE)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, NO_NATIVE_FILE);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    close();
}

int FileDescriptor::close() {
    const HANDLE handle = std::exchange(fd_, NO_NATIVE_FILE);
    if (handle == NO_NATIVE_FILE) return 0;
    return CloseHandle(handle) ? 0 : -1;
}

std::expected<FileDescriptor, std::string> open_file(const fs::path& path, FileOpen how) {
    DWORD access = 0;
    DWORD share = SHARE_ALL;
    DWORD disposition = OPEN_EXISTING;
    switch (how) {
        case FileOpen::read:
            access = GENERIC_READ;
            break;
        case FileOpen::append:
            // Append data alone: every write lands at the end of the file as it is then, also
            // when another process appends at the same moment.
            // (Read access as well: the appenders' lock needs it.)
            access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            break;
        case FileOpen::create_private:
            // The folder's inherited access list keeps it the user's. Others may read it and
            // move it away, not write to it while it is being made.
            access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
            share = FILE_SHARE_READ | FILE_SHARE_DELETE;
            disposition = CREATE_ALWAYS;
            break;
        case FileOpen::read_write:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
    FileDescriptor file(handle);
    if (auto regular = check_regular(file.get()); !regular) return std::unexpected(regular.error());
    return file;
}

std::expected<PathFacts, std::string> path_facts(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathFacts{};
        return std::unexpected(system_error_text(error));
    }
    return PathFacts{true, !is_directory(data.dwFileAttributes),
                     (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

std::expected<void, std::string> truncate_file(const FileDescriptor& file, uint64_t length) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))
        return std::unexpected(last_error_text());
    return {};
}

std::expected<void, std::string> seek_file(const FileDescriptor& file, uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
        return std::unexpected(last_error_text());
    return {};
}

std::expected<FileFacts, std::string> file_facts(const FileDescriptor& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error_text());
    FileFacts facts;
    facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.modified_unix_ms = unix_ms_from_file_time(info.ftLastWriteTime);
    facts.identity = identity_of(info);
    return facts;
}

std::optional<FileIdentity> identity_at(const fs::path& path) {
    // The entry itself: a reparse point (link, junction) is opened, not followed; a folder too.
    UniqueHandle entry(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) return std::nullopt;
    return identity_of(info);
}

std::expected<std::size_t, std::string> read_some(const FileDescriptor& file,
                                                  std::span<char> into) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (!ReadFile(file.get(), into.data(), want, &got, nullptr)) {
        return std::unexpected(last_error_text());
    }
    return got;
}

std::expected<std::size_t, std::string> read_at(const FileDescriptor& file, std::span<char> into,
                                                uint64_t offset) {
    // A positioned read on a synchronous handle moves the handle's position as well: it is put
    // back, so that reads from the current position go on where they were.
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(file.get(), LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        return std::unexpected(last_error_text());
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    const bool read = ReadFile(file.get(), into.data(), want, &got, &at);
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (!SetFilePointerEx(file.get(), here, nullptr, FILE_BEGIN)) {
        return std::unexpected(last_error_text());
    }
    // Reading at or past the end is no error, as with pread.
    if (!read && error != ERROR_HANDLE_EOF) return std::unexpected(system_error_text(error));
    return read ? got : 0;
}

std::expected<void, std::string> write_all(const FileDescriptor& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &put, nullptr)) {
            return std::unexpected(last_error_text());
        }
        bytes.remove_prefix(put);
    }
    return {};
}

std::expected<void, std::string> delete_file(const fs::path& path) {
    // DeleteFileW refuses folders; a file link is deleted as the link.
    if (!DeleteFileW(path.c_str())) return std::unexpected(last_error_text());
    return {};
}

std::expected<void, std::string> close_file(FileDescriptor& file) {
    if (file.close() != 0) return std::unexpected(last_error_text());
    return {};
}

std::expected<void, std::string> append_line(const FileDescriptor& file, std::string_view line) {
    // Race: append-only access alone does not keep two processes that append at the same moment
    // from writing at the same end under Wine (one line overwrote the other in our tests, also
    // with the end of the file named in each write). Appenders therefore take turns through an
    // exclusive lock of one byte far beyond any real end, which no read or write ever touches;
    // the system releases it should a holder die.
    OVERLAPPED turn{};
    turn.Offset = 0xFFFFFFFE;
    turn.OffsetHigh = 0x7FFFFFFF;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn))
        return std::unexpected(last_error_text());
    struct Unlock {
        HANDLE file;
        OVERLAPPED* turn;
        ~Unlock() { UnlockFileEx(file, 0, 1, 0, turn); }
    } unlock{file.get(), &turn};
    // With the turn held, the end is what the last appender left: a line it did not finish
    // (it was killed) gets its line feed first.
    std::string record;
    record.reserve(line.size() + 2);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error_text());
    if (size.QuadPart > 0) {
        // A positioned read; where it leaves the handle's position does not matter here, as
        // every write names the end of the file.
        const auto at_last = static_cast<uint64_t>(size.QuadPart) - 1;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(at_last);
        at.OffsetHigh = static_cast<DWORD>(at_last >> 32);
        char last = '\n';
        DWORD got = 0;
        if (!ReadFile(file.get(), &last, 1, &got, &at) && GetLastError() != ERROR_HANDLE_EOF)
            return std::unexpected(last_error_text());
        if (got == 1 && last != '\n') record.push_back('\n');
    }
    record.append(line);
    record.push_back('\n');
    std::string_view bytes = record;
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        OVERLAPPED at_the_end{};
        at_the_end.Offset = 0xFFFFFFFF;
        at_the_end.OffsetHigh = 0xFFFFFFFF;
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &put, &at_the_end)) {
            return std::unexpected(last_error_text());
        }
        bytes.remove_prefix(put);
    }
    return {};
}

std::expected<void, std::string> sync_data(const FileDescriptor& file) {
    if (!FlushFileBuffers(file.get())) return std::unexpected(last_error_text());
    return {};
}

std::expected<void, std::string> sync_file(const FileDescriptor& file) {
    return sync_data(file);
}

}  // namespace halvoran::core

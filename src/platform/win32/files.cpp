// The Windows side of the shell's own files (core/atomic_write.h, core/regular_file.h): whole-file
// reads capped and limited to files on disk, private directories, the temporary file of an
// atomic write flushed to disk, and the move over the target. The descriptor-level calls of
// core/regular_file.h (FileDescriptor, open_regular_file, write_all) are POSIX only; nothing in the
// Windows build uses them.
//
// Readers share deletion as well, so that an open reader never stops a writer from moving the
// file away. A move over a file that is open at that moment still fails where the file system
// has no POSIX rename semantics; the write then reports the system's error.
#include <windows.h>

#include <algorithm>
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
    if (GetFileType(file) != FILE_TYPE_DISK) return std::unexpected(std::string(NOT_A_REGULAR_FILE));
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
            if (!is_directory(attributes)) return std::unexpected(system_error_text(ERROR_DIRECTORY));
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
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_error_text());
    return {};
}

}  // namespace halvoran::core

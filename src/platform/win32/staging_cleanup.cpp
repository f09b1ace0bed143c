// The Windows walk of the updater's leftover clean-up (platform/staging_cleanup.h): the staging
// folders in the user's temporary folder are removed with everything inside, and no link or
// junction is ever followed, so what one points to stays untouched. The temporary folder is in
// the user's profile, whose access list admits only the user, the system and administrators:
// nobody else can plant names there, which on POSIX the owner and mode checks make sure of.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/staging_cleanup.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::wstring name;
    DWORD attributes = 0;
};

// The entries of one folder as the listing reports them: a link or junction carries the
// reparse-point attribute and is never taken for what it points to.
std::vector<Entry> entries_of(const fs::path& dir) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        entries.push_back({std::wstring(name), found.dwFileAttributes});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether some file in the folder is open in another process: an installer that still runs
// from the folder has its own program file open (the system maps it while it runs, and refuses
// to let anyone write it meanwhile; Wine as well), and it may hold files it unpacks. Asking
// for a file alone, to write it with no sharing at all, fails then. A read-only file cannot be
// asked for writing; that is no sign of use.
bool in_use(const fs::path& path, int depth) {
    if (depth >= STAGING_REMOVE_MAX_DEPTH) return true;
    for (const auto& child : entries_of(path)) {
        if (is_link(child.attributes)) continue;
        const auto at = path / child.name;
        if (is_folder(child.attributes)) {
            if (in_use(at, depth + 1)) return true;
            continue;
        }
        HANDLE file = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
            continue;
        }
        CloseHandle(file);
    }
    return false;
}

void remove_entry(const fs::path& path, DWORD attributes, int depth) {
    // An installer's files may be read-only, which would stop their deletion.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (is_link(attributes)) {
        // The link itself goes: a folder link or junction as a folder, a file link as a file.
        if (is_folder(attributes)) {
            RemoveDirectoryW(path.c_str());
        } else {
            DeleteFileW(path.c_str());
        }
        return;
    }
    if (!is_folder(attributes)) {
        DeleteFileW(path.c_str());
        return;
    }
    if (depth >= STAGING_REMOVE_MAX_DEPTH) return;
    for (const auto& child : entries_of(path))
        remove_entry(path / child.name, child.attributes, depth + 1);
    RemoveDirectoryW(path.c_str());
}

bool install_running(const StagingCleanup& options) {
    return options.install_running && options.install_running();
}

}  // namespace

void remove_stale_updater_dirs(const fs::path& dir, const StagingCleanup& options) {
    if (install_running(options)) return;
    const DWORD top = GetFileAttributesW(dir.c_str());
    // A temporary folder that is itself a link or junction is not walked.
    if (top == INVALID_FILE_ATTRIBUTES || !is_folder(top) || is_link(top)) return;
    for (const auto& entry : entries_of(dir)) {
        if (!is_updater_staging_name(platform::win32::from_wide(entry.name))) continue;
        if (!is_folder(entry.attributes) || is_link(entry.attributes)) continue;
        // Its installer still runs: left for a later start.
        if (in_use(dir / entry.name, 0)) continue;
        if (install_running(options)) return;
        remove_entry(dir / entry.name, entry.attributes, 0);
    }
}

}  // namespace halvoran::platform

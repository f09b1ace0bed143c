/*
 * Asks Windows for its own folders and builds full program paths on them. Both folder functions
 * share one query loop, and each program function appends a fixed name to a folder or passes the
 * failed query's error text on. Whether the program exists is not checked.
 */
#include "platform/win32/system_programs.h"

#include <windows.h>

#include <vector>

#include "core/windows_quoting.h"
#include "platform/win32/registry.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

using FolderQuery = UINT(WINAPI*)(LPWSTR, UINT);

std::expected<std::filesystem::path, std::string> query_folder(FolderQuery query) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return std::unexpected(system_error_text(::GetLastError()));
        // Too small: the answer is the size needed, terminator included.
        if (length >= buffer.size()) {
            // A needed size of 300 gives a buffer of 301; the next call answers 299, the length
            // without the terminator, and the loop ends.
            buffer.resize(length + 1);
            continue;
        }
        return std::filesystem::path(std::wstring(buffer.data(), length));
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> windows_folder() {
    // Not GetWindowsDirectoryW, which can name a private folder of the user on a terminal server.
    return query_folder(&::GetSystemWindowsDirectoryW);
}

std::expected<std::filesystem::path, std::string> system32_folder() {
    return query_folder(&::GetSystemDirectoryW);
}

std::expected<std::filesystem::path, std::string> powershell_program() {
    auto folder = windows_folder();
    if (!folder) return folder;
    return *folder / to_wide(core::POWERSHELL_BELOW_SYSTEM_ROOT);
}

std::expected<std::filesystem::path, std::string> rundll32_program() {
    auto folder = system32_folder();
    if (!folder) return folder;
    return *folder / L"rundll32.exe";
}

std::expected<std::filesystem::path, std::string> cmd_program() {
    auto folder = system32_folder();
    if (!folder) return folder;
    return *folder / L"cmd.exe";
}

}  // namespace halvoran::platform::win32

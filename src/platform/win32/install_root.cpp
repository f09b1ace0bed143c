#include "platform/win32/install_root.h"

#include <windows.h>

#include <fmt/format.h>

#include <vector>

#include "platform/elevation.h"
#include "platform/win32/registry.h"
#include "platform/win32/unique_handle.h"

namespace halvoran::platform::win32 {

std::expected<std::filesystem::path, std::string> program_files_dir() {
    // The key is closed when `key` goes out of scope, whatever the read gives.
    auto key = RegistryKey::open(HKEY_LOCAL_MACHINE, CURRENT_VERSION_KEY, KEY_READ | KEY_WOW64_64KEY);
    if (!key)
        return std::unexpected(
            fmt::format("cannot read the machine install root: {}", key.error().text));
    auto value = key->read_string(PROGRAM_FILES_VALUE);
    if (!value) return std::unexpected(fmt::format("cannot read ProgramFilesDir: {}", value.error().text));
    if (!*value || (*value)->empty())
        return std::unexpected(fmt::format("cannot read ProgramFilesDir: {}",
                                           system_error_text(ERROR_FILE_NOT_FOUND)));
    return std::filesystem::path(**value);
}

std::expected<std::filesystem::path, std::error_code> final_path(const std::filesystem::path& path) {
    // No access is asked for, only the handle: attributes of any file or folder can be read
    // this way, and the folder flag lets the same call open folders.
    // Closed whichever way the function leaves.
    UniqueHandle file(::CreateFileW(path.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error_code());
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(),
                                                         static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::unexpected(last_error_code());
        // Too small: the answer is the size needed, terminator included.
        if (length >= buffer.size()) {
            buffer.resize(length + 1);
            continue;
        }
        return std::filesystem::path(std::wstring(buffer.data(), length));
    }
}

std::filesystem::path ordinary_path(const std::filesystem::path& path) {
    constexpr std::wstring_view EXTENDED = L"\\\\?\\";
    constexpr std::wstring_view UNC = L"UNC\\";
    const std::wstring_view text = path.native();
    if (!text.starts_with(EXTENDED)) return path;
    const std::wstring_view rest = text.substr(EXTENDED.size());
    auto is_letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (rest.size() >= 3 && is_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\')
        return std::filesystem::path(std::wstring(rest));
    // "UNC" in any case, then the server and share, which must not be empty.
    const bool unc = rest.size() > UNC.size() &&
                     ::CompareStringOrdinal(rest.data(), static_cast<int>(UNC.size()), UNC.data(),
                                            static_cast<int>(UNC.size()), TRUE) == CSTR_EQUAL;
    if (unc && rest[UNC.size()] != L'\\') {
        return std::filesystem::path(L"\\\\" + std::wstring(rest.substr(UNC.size())));
    }
    return path;
}

}  // namespace halvoran::platform::win32

namespace halvoran::platform {

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
    auto resolved = win32::final_path(path);
    if (!resolved) return resolved;
    return win32::ordinary_path(*resolved);
}

std::expected<std::filesystem::path, std::string> machine_install_root() {
    return win32::program_files_dir();
}

}  // namespace halvoran::platform

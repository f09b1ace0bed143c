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

}  // namespace halvoran::platform::win32

namespace halvoran::platform {

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
    return win32::final_path(path);
}

std::expected<std::filesystem::path, std::string> machine_install_root() {
    return win32::program_files_dir();
}

}  // namespace halvoran::platform

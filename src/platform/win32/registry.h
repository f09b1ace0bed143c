// A thin wrapper over the Windows registry for the few values the shell reads and writes (the
// login item's Run and StartupApproved values, the machine's Program Files folder): keys that
// close themselves, wide names, and failures carried as the system's code and its own text.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

// An error category whose messages are the system's texts and whose "not found" codes compare
// equal to std::errc::no_such_file_or_directory.
const std::error_category& system_category();
std::error_code last_error_code();

struct RegistryError {
    long code = 0;     // the LSTATUS the registry answered
    std::string text;  // the system's text for it

    bool not_found() const { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
};

class RegistryKey {
  public:
    RegistryKey() = default;
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey();
    RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // An existing key, with `access` (KEY_READ, KEY_SET_VALUE, KEY_WOW64_64KEY, ...).
    static std::expected<RegistryKey, RegistryError> open(HKEY root, std::wstring_view subkey,
                                                          REGSAM access);
    // The key, created with its missing parents when it does not exist yet.
    static std::expected<RegistryKey, RegistryError> create(HKEY root, std::wstring_view subkey,
                                                            REGSAM access);

    HKEY get() const { return key_; }

    // A REG_SZ or REG_EXPAND_SZ value as stored (not expanded); none when the value is absent.
    // A value of another type is an error.
    std::expected<std::optional<std::wstring>, RegistryError> read_string(std::wstring_view name) const;
    // A REG_BINARY value; none when absent; another type is an error.
    std::expected<std::optional<std::vector<uint8_t>>, RegistryError> read_binary(
        std::wstring_view name) const;

    std::expected<void, RegistryError> set_string(std::wstring_view name, std::wstring_view value) const;
    std::expected<void, RegistryError> set_binary(std::wstring_view name,
                                                  std::span<const uint8_t> value) const;
    // A value that is already absent counts as deleted.
    std::expected<void, RegistryError> delete_value(std::wstring_view name) const;

  private:
    HKEY key_ = nullptr;
};

RegistryError registry_error(long code);

}  // namespace halvoran::platform::win32

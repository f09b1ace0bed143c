/*
 * Reads, writes and deletes registry values through a key handle that its object owns, and turns
 * failing statuses into a code with the system's text. Keys come from open or create; the handle
 * is closed by the destructor or when another key is moved in. Both typed reads share one raw
 * read, which returns the bytes and the stored type, and then check that type themselves.
 * Separately, a standard error category lets Windows codes travel as std::error_code and be
 * compared with std::errc values.
 */
#include "platform/win32/registry.h"

#include <cstring>
#include <utility>

#include "platform/win32/wide_text.h"

namespace halvoran::platform::win32 {

namespace {

class SystemCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override {
        return system_error_text(static_cast<unsigned long>(code));
    }
    // Consulted when a std::error_code of this category is compared with a std::errc value:
    // ERROR_ACCESS_DENIED, for one, then equals std::errc::permission_denied. A code not listed
    // stays in this category and so matches no std::errc.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
            case ERROR_BAD_NETPATH:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
                return std::errc::permission_denied;
            default:
                return std::error_condition(code, *this);
        }
    }
};

// The value names and data sizes here are small; this only guards against a value that keeps
// growing between the size query and the read.
constexpr int READ_ATTEMPTS = 4;

// Three outcomes: an error, an empty optional for an absent value, or the bytes, which may be none
// at all. `type` describes the value only in the last case, so callers look at it after the other
// two.
std::expected<std::optional<std::vector<uint8_t>>, RegistryError> read_raw(HKEY key,
                                                                             std::wstring_view name,
                                                                             DWORD& type) {
    // The registry calls need a terminated string, which a view does not promise.
    const std::wstring value_name(name);
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        DWORD size = 0;
        LSTATUS status = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
        std::vector<uint8_t> data(size);
        status = ::RegQueryValueExW(key, value_name.c_str(), nullptr, &type, data.data(), &size);
        // The value grew after its size was asked. If 10 bytes were announced and 14 are there
        // now, the next round asks again and allocates 14.
        if (status == ERROR_MORE_DATA) continue;
        if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
        // The value may have shrunk since the size query; the second call wrote the real length
        // into `size`.
        data.resize(size);
        return data;
    }
    return std::unexpected(registry_error(ERROR_MORE_DATA));
}

}  // namespace

const std::error_category& system_category() {
    // Error categories are compared by address, so all codes must refer to this one object.
    static const SystemCategory category;
    return category;
}

// Call it straight after the failed call, since a later system call may replace the thread's last
// error.
std::error_code last_error_code() {
    return std::error_code(static_cast<int>(::GetLastError()), system_category());
}

// Takes the status that the registry functions return; they do not report through GetLastError.
RegistryError registry_error(long code) {
    return RegistryError{code, system_error_text(static_cast<unsigned long>(code))};
}

RegistryKey::~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &other) {
        if (key_ != nullptr) ::RegCloseKey(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

std::expected<RegistryKey, RegistryError> RegistryKey::open(HKEY root, std::wstring_view subkey,
                                                            REGSAM access) {
    HKEY key = nullptr;
    const std::wstring path(subkey);
    const LSTATUS status = ::RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
    return RegistryKey(key);
}

std::expected<RegistryKey, RegistryError> RegistryKey::create(HKEY root, std::wstring_view subkey,
                                                              REGSAM access) {
    HKEY key = nullptr;
    const std::wstring path(subkey);
    const LSTATUS status = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             access, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
    return RegistryKey(key);
}

std::expected<std::optional<std::wstring>, RegistryError> RegistryKey::read_string(
    std::wstring_view name) const {
    DWORD type = REG_NONE;
    auto raw = read_raw(key_, name, type);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::unexpected(registry_error(ERROR_DATATYPE_MISMATCH));
    const auto& bytes = **raw;
    // Counts whole UTF-16 units, so an odd last byte is dropped: 7 bytes give 3 units. The bytes
    // are copied because the stored data need not end with a NUL.
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    // The stored terminator, if any, and anything after it are not part of the text.
    if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
    return text;
}

std::expected<std::optional<std::vector<uint8_t>>, RegistryError> RegistryKey::read_binary(
    std::wstring_view name) const {
    DWORD type = REG_NONE;
    auto raw = read_raw(key_, name, type);
    if (!raw) return std::unexpected(raw.error());
    // The type is checked only when there is a value; otherwise an absent one would be reported as
    // a mismatch.
    if (*raw && type != REG_BINARY) return std::unexpected(registry_error(ERROR_DATATYPE_MISMATCH));
    return raw;
}

std::expected<void, RegistryError> RegistryKey::set_string(std::wstring_view name,
                                                           std::wstring_view value) const {
    const std::wstring value_name(name);
    const std::wstring data(value);
    // The size is in bytes and includes the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes,
    // and read_string cuts the NUL off again.
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegSetValueExW(key_, value_name.c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
    return {};
}

std::expected<void, RegistryError> RegistryKey::set_binary(std::wstring_view name,
                                                           std::span<const uint8_t> value) const {
    const std::wstring value_name(name);
    const LSTATUS status = ::RegSetValueExW(key_, value_name.c_str(), 0, REG_BINARY, value.data(),
                                            static_cast<DWORD>(value.size()));
    if (status != ERROR_SUCCESS) return std::unexpected(registry_error(status));
    return {};
}

std::expected<void, RegistryError> RegistryKey::delete_value(std::wstring_view name) const {
    const std::wstring value_name(name);
    const LSTATUS status = ::RegDeleteValueW(key_, value_name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return std::unexpected(registry_error(status));
    return {};
}

}  // namespace halvoran::platform::win32

#include "core/environment.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace halvoran::core {

std::optional<std::string> environment_variable(std::string_view name) {
    const std::wstring wide_name = platform::win32::to_wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        // An empty value also answers 0, without an error.
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: the answer is the size needed, terminator included.
        if (length >= value.size()) {
            value.resize(length);
            continue;
        }
        value.resize(length);
        break;
    }
    if (!platform::win32::is_unicode(value)) return std::nullopt;
    return platform::win32::from_wide(value);
}

}  // namespace halvoran::core

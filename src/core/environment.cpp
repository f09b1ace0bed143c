#include "core/environment.h"

// Windows reads them as UTF-16 in src/platform/win32/environment.cpp.
#ifndef _WIN32

#include <cstdlib>

namespace halvoran::core {

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace halvoran::core

#endif

/*
 * Reads one environment variable, keeping unset (nullopt) apart from set but empty (an empty
 * string).
 */
#include "platform/environment.h"

#include <cstdlib>

namespace halvoran::platform {

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace halvoran::platform

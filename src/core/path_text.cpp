/*
 * Converts by copying bytes unchanged between char and char8_t strings.
 */
#include "core/path_text.h"

namespace halvoran::core {

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(std::string_view text) {
    // The char8_t element type is what makes the constructor read UTF-8.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace halvoran::core

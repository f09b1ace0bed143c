/*
 * Decides by name alone whether a directory counts as updater staging.
 */
#include "platform/staging_cleanup.h"

#include <string>

#include "platform/child_process.h"

namespace halvoran::platform {
namespace {

size_t count_code_points(std::string_view utf8) {
    size_t count = 0;
    for (unsigned char c : utf8) {
        // A byte of the form 10xxxxxx continues a character and is not counted.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

bool is_updater_staging_name(std::string_view name) {
    const std::string text = platform::decode_utf8_lossy(name);
    // Prefix and marker may share a hyphen: "Halvoran-updater-" matches.
    return count_code_points(text) > 8 && text.starts_with(UPDATER_STAGING_PREFIX) &&
           text.find(UPDATER_STAGING_MARKER) != std::string::npos;
}

}  // namespace halvoran::platform

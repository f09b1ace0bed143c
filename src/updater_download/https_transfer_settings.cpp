/*
 * Compiles the test authority's switch and its environment lookup in or out together, so that both
 * answers follow from one macro.
 */
#include "updater_download/https_transfer.h"

#include "core/path_text.h"
#include "platform/environment.h"

namespace halvoran::updater_download {

bool test_ca_supported() {
#ifdef HALVORAN_TEST_UPDATE_CA
    return true;
#else
    return false;
#endif
}

std::optional<std::filesystem::path> tls_test_ca_file() {
#ifdef HALVORAN_TEST_UPDATE_CA
    // A variable that is set but empty counts as unset.
    if (const auto file = platform::environment_variable("HALVORAN_TEST_UPDATE_CA_FILE");
        file && !file->empty()) {
        return core::path_from_text(*file);
    }
#endif
    return std::nullopt;
}

}  // namespace halvoran::updater_download
